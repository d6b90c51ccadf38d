// Position state of the simulated pan/tilt head and zoom lens.
#pragma once

#include <cstdint>

#include "platform/camera_info.h"
#include "platform/zoom_queue.h"

// Motor scales of the camera-information record.
constexpr int32_t kPanCountsPerTurn = kRecordPanCountsPerTurn; // 360 degrees
constexpr int32_t kTiltCountsSpan = kRecordTiltCountsPer90Degrees; // 90 degrees, 0 = straight down
constexpr double kTiltDegreesSpan = 90.0;
constexpr int32_t kZoomMin = 0;
constexpr int32_t kZoomMax = kZoomStepMax;

// How fast the head and lens move unless an option says otherwise. The
// control page (web/app.js) times its reads by these.
constexpr double kDefaultPanDegPerSec = 90.0;
constexpr double kDefaultTiltDegPerSec = 45.0;
constexpr double kDefaultZoomStepsPerSec = 10.0;

// Click-to-centre view: pixel width of the picture the client clicks on and
// its horizontal field of view at zoom step 1 (and 0); each further zoom
// step narrows the view in proportion. The control page draws the same.
constexpr double kViewWidthPx = 640.0;
constexpr double kWideFieldOfViewDeg = 60.0;

// Current positions are kept as reals so that slow speeds still move a
// little every tick; the record gets them rounded.
struct SimState {
    double pan = 0;  // counts, [0, kPanCountsPerTurn)
    double tilt = 0; // counts, [0, kTiltCountsSpan]
    double zoom = 0; // steps, [kZoomMin, kZoomMax]
    int32_t panTarget = 0;
    int32_t tiltTarget = 0;
    int32_t zoomTarget = 0;
};

// Speeds in record units per second.
struct SimSpeeds {
    double panCountsPerSec;
    double tiltCountsPerSec;
    double zoomStepsPerSec;
};

// The three values as the record holds them.
struct RecordValues {
    int32_t panPos;
    int32_t tiltPos;
    int32_t zoomPos;
};
