// Test stand-ins for everything behind platform/'s declarations: every
// configuration call, debug line and queue message is recorded in order,
// and the zoom queue can be made to stay full for a number of sends. Used
// in a way the real platform would refuse (a zoom send with no open queue,
// a second open), they stop the program and say how.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "platform/camera_info.h"
#include "platform/zoom_queue.h"

struct ConfCall {
    std::string key;
    std::string value;
    bool operator==(const ConfCall &) const = default;
};

struct PlatformRecord {
    std::vector<ConfCall> confCalls;
    std::vector<std::string> debugLines;
    std::vector<LensZoomMsg> zoomMessages;                       // as sent
    std::vector<std::array<unsigned char, 12>> zoomMessageBytes; // the same, byte for byte
    std::vector<std::string> events; // "conf key=value", "debug ...", "zoom N" in call order

    // Scripted zoom queue: this many sends find it full (ETIMEDOUT) before
    // one goes through; with stopWhileFull each of them also asks the
    // process to stop, as a signal arriving during the wait would.
    int zoomSendsFull = 0;
    bool stopWhileFull = false;
    int zoomSendAttempts = 0;

    // The record the camera keeps now, which refreshCameraInfo finds (null:
    // none); ResetPlatform makes it the record it maps.
    CameraInfo *liveRecord = nullptr;
    int refreshes = 0;
};

extern PlatformRecord g_platformRecord;

// Clears the record and the stop flag, and points g_CameraInfo at `info`
// (or leaves it null), which is also the camera's live record; the zoom
// queue is open, as after the handler's start.
void ResetPlatform(CameraInfo *info);
