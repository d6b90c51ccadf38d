// One ONVIF request, from its HTTP body to its answer: the envelope read
// within its bound and parsed, the login checked, the operation found in
// the table and run, the answer or the fault written.
#pragma once

#include <cstdint>

#include "onvif/onvif_io.h"

// `now` is the real-time clock in seconds (the login's time window).
void ServeOnvifRequest(const OnvifIo &io, int64_t now);
