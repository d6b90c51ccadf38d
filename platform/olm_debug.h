/* Debug output of the camera platform. olmdebug is the library's own name
 * (docs/glossary.md). */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* The vendor's own header first, when the camera build names one
 * (CAMERA_DEBUG_HEADER): the declaration below must then agree with it. */
#ifdef CAMERA_DEBUG_HEADER
#include CAMERA_DEBUG_HEADER
#endif

/* printf-style debug line; where it goes is the platform's business. */
void olmdebug(const char *format, ...) __attribute__((format(printf, 1, 2)));

#ifdef __cplusplus
}
#endif
