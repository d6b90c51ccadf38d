// The camera's own address in discovery (its endpoint, "urn:uuid:..."):
// made at random at the first start and kept in the state folder, so that
// a recorder knows the camera again after a restart or on a new network
// address.
#pragma once

#include "onvif/discovery_probe.h"

// The name of its file in the state folder.
inline constexpr char kDeviceUuidFile[] = "device-uuid";

// The kept one, or a new one made and kept when there is none or the file
// is damaged (said in a log line). False, with a log line, when none can be
// made or kept.
bool KeepDeviceUuid(char (&uuid)[kUuidTextSize]);

// `size` random bytes from the kernel; false when it has none to give.
bool RandomBytes(void *out, size_t size);
