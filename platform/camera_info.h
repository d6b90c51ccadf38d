// Lens-information library: the camera-information record that another
// camera process keeps current in shared memory. Read only.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

struct CameraInfo {
    int32_t reserved0;
    int32_t panPos;  // pan position, 64000 counts to a full turn
    int32_t tiltPos; // tilt position, 6199 counts to 90 degrees
    int32_t reserved12;
    int32_t reserved16;
    int32_t zoomPos; // zoom step
};

// Maps the record; afterwards g_CameraInfo points at it, or stays null when
// the record cannot be mapped. Called once, at start-up.
int attachCameraInfo(void);

extern CameraInfo *g_CameraInfo;
}

static_assert(offsetof(CameraInfo, panPos) == 4);
static_assert(offsetof(CameraInfo, tiltPos) == 8);
static_assert(offsetof(CameraInfo, zoomPos) == 20);
static_assert(sizeof(CameraInfo) == 24);
