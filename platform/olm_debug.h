/* Debug output of the camera platform. */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* printf-style debug line; where it goes is the platform's business. */
void olmdebug(const char *format, ...) __attribute__((format(printf, 1, 2)));

#ifdef __cplusplus
}
#endif
