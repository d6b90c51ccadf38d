// Host stand-in for the camera's debug output: standard error, descriptor 2
// (not the FastCGI kit's error stream).
#include "platform/olm_debug.h"

#include <cstdarg>
#include <cstdio>

void olmdebug(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    vdprintf(2, format, args);
    va_end(args);
}
