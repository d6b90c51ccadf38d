/*
 * Reads one setting from the environment into the caller's fixed buffer, using a default text when
 * none is given.
 */
#include "platform/host_setting.h"

#include <cstdlib>
#include <cstring>

bool ReadHostSetting(const char *name, const char *fallback, char *out, size_t size)
{
    const char *value = getenv(name);
    if (value == nullptr || *value == '\0') value = fallback;
    size_t len = strlen(value);
    // The NUL needs its own byte, so a buffer of size 8 takes at most 7 characters.
    if (len >= size) return false;
    memcpy(out, value, len + 1);
    return true;
}
