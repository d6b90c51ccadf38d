// Test stand-ins for the camera platform and the zoom queue: every
// configuration call, debug line and queue message is recorded in order.
#pragma once

#include <string>
#include <vector>

#include "platform/camera_info.h"
#include "service/zoom_command.h"

struct ConfCall {
    std::string key;
    std::string value;
    bool operator==(const ConfCall &) const = default;
};

struct PlatformRecord {
    std::vector<ConfCall> confCalls;
    std::vector<std::string> debugLines;
    std::vector<LensZoomMsg> zoomMessages;
    std::vector<std::string> events; // "conf key=value", "debug ...", "zoom N" in call order
};

extern PlatformRecord g_platformRecord;

// Clears the record and points g_CameraInfo at `info` (or leaves it null).
void ResetPlatform(CameraInfo *info);
