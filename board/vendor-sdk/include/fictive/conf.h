/* A made-up camera vendor's SDK, for the camera build's tests: the
 * configuration client's header. */
#ifndef FICTIVE_CONF_H
#define FICTIVE_CONF_H

#ifdef __cplusplus
extern "C" {
#endif

int KoConfSet(const char *key, const char *value);

#ifdef __cplusplus
}
#endif

#endif
