/* Lens-information library: the camera-information record that another
 * camera process keeps current in shared memory. Read only. */
#pragma once

#include <assert.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#ifdef CAMERA_INFO_HEADER
/* The vendor's own header, named by the camera build: its CameraInfo is
 * the record, checked below against what the handler reads, and the
 * declarations below must agree with its own. */
#include CAMERA_INFO_HEADER
#else
typedef struct CameraInfo {
    int32_t reserved0;
    int32_t panPos;  /* pan position, 64000 counts to a full turn */
    int32_t tiltPos; /* tilt position, 6199 counts to 90 degrees */
    int32_t reserved12;
    int32_t reserved16;
    int32_t zoomPos; /* zoom step */
} CameraInfo;
#endif

/* The record's scales. */
enum {
    kRecordPanCountsPerTurn = 64000,      /* panPos counts in 360 degrees */
    kRecordTiltCountsPer90Degrees = 6199, /* tiltPos counts from straight down (0) to level */
};

/* Maps the record; afterwards g_CameraInfo points at it, or stays null when
 * the record cannot be mapped. Called once, at start-up. */
int attachCameraInfo(void);

/* Called before each report, when the record is about to be read: maps it
 * when none is mapped (the camera's processes started after the handler),
 * and maps it anew when the one mapped has been replaced (they restarted and
 * made it again), so that the report never shows a dead record's figures.
 * A system call or two when nothing changed. Returns 0 when g_CameraInfo
 * points at the current record; otherwise g_CameraInfo is null. */
int refreshCameraInfo(void);

/* The library's own symbol, as the link needs it (docs/glossary.md). */
extern CameraInfo *g_CameraInfo;

#ifdef __cplusplus
}
#endif

/* A signed 32-bit field, whoever declared the record. */
#define CAMERA_INFO_INT32(field)                                                                                   \
    (sizeof(((CameraInfo *)0)->field) == 4 && (__typeof__(((CameraInfo *)0)->field))-1 < 0)

static_assert(offsetof(CameraInfo, panPos) == 4 && CAMERA_INFO_INT32(panPos), "panPos: int32 at byte 4");
static_assert(offsetof(CameraInfo, tiltPos) == 8 && CAMERA_INFO_INT32(tiltPos), "tiltPos: int32 at byte 8");
static_assert(offsetof(CameraInfo, zoomPos) == 20 && CAMERA_INFO_INT32(zoomPos), "zoomPos: int32 at byte 20");
static_assert(sizeof(CameraInfo) >= 24, "the record's first 24 bytes");
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the record is little-endian");
