/* A made-up camera vendor's SDK: the lens-information header. Written for
 * C alone, without extern "C", as some vendors ship theirs. */
#ifndef FICTIVE_LENSINFO_H
#define FICTIVE_LENSINFO_H

#include <stdint.h>

typedef struct CameraInfo {
    int32_t state;
    int32_t panPos;
    int32_t tiltPos;
    int32_t focusPos;
    int32_t irisPos;
    int32_t zoomPos;
} CameraInfo;

extern CameraInfo *g_CameraInfo;

int attachCameraInfo(void);

#endif
