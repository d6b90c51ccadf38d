/* Configuration client of the camera: sets one configuration item.
 * KoConfSet is the library's own name (docs/glossary.md). */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* The vendor's own header first, when the camera build names one
 * (CAMERA_CONF_HEADER): the declaration below must then agree with it, or
 * the handler does not compile. */
#ifdef CAMERA_CONF_HEADER
#include CAMERA_CONF_HEADER
#endif

/* Sets configuration item `key` to `value`. Returns 0 when the request was
 * handed to the configuration service, -1 otherwise. */
int KoConfSet(const char *key, const char *value);

#ifdef __cplusplus
}
#endif
