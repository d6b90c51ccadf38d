/* A made-up camera vendor's SDK: the debug output's header. */
#ifndef FICTIVE_DEBUG_H
#define FICTIVE_DEBUG_H

#ifdef __cplusplus
extern "C" {
#endif

void olmdebug(const char *format, ...);

#ifdef __cplusplus
}
#endif

#endif
