/* Lens-information library: the camera-information record that another
 * camera process keeps current in shared memory. Read only. */
#pragma once

#include <assert.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct CameraInfo {
    int32_t reserved0;
    int32_t panPos;  /* pan position, 64000 counts to a full turn */
    int32_t tiltPos; /* tilt position, 6199 counts to 90 degrees */
    int32_t reserved12;
    int32_t reserved16;
    int32_t zoomPos; /* zoom step */
} CameraInfo;

/* Maps the record; afterwards g_CameraInfo points at it, or stays null when
 * the record cannot be mapped. Called once, at start-up. */
int attachCameraInfo(void);

extern CameraInfo *g_CameraInfo;

#ifdef __cplusplus
}
#endif

static_assert(offsetof(CameraInfo, panPos) == 4, "panPos at byte 4");
static_assert(offsetof(CameraInfo, tiltPos) == 8, "tiltPos at byte 8");
static_assert(offsetof(CameraInfo, zoomPos) == 20, "zoomPos at byte 20");
static_assert(sizeof(CameraInfo) == 24, "the record's first 24 bytes");
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the record is little-endian");
