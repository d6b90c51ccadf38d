// The answer to a request without parameters: stop the zoom, then report
// pan, tilt and zoom from the camera-information record's motor counts.
#pragma once

#include <cstdint>

#include "service/request_io.h"

// Counts to the web side's units: millidegrees, and tenths of a zoom step.
int32_t ReportPan(int32_t panPos);
int32_t ReportTilt(int32_t tiltPos); // printed after a fixed '-' (docs/glossary.md)
int32_t ReportZoom(int32_t zoomPos);

// Stops the zoom, then writes the header and the three report lines; each
// count is read as its line is written (the record is live, nothing is
// locked). Without a record, writes a 503 refusal instead and returns false.
bool WritePositionReport(ResponseWrite write);
