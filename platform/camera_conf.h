/* Configuration client of the camera: sets one configuration item. */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* Sets configuration item `key` to `value`. Returns 0 when the request was
 * handed to the configuration service, -1 otherwise. */
int KoConfSet(const char *key, const char *value);

#ifdef __cplusplus
}
#endif
