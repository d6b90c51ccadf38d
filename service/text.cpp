#include "service/text.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

bool CopyText(char (&dst)[kTextSize], const char *src, size_t len)
{
    memset(dst, 0, sizeof dst);
    if (len >= sizeof dst || memchr(src, '\0', len) != nullptr) return false;
    memcpy(dst, src, len);
    return true;
}

bool FormatText(char (&dst)[kTextSize], const char *format, ...)
{
    memset(dst, 0, sizeof dst);
    va_list args;
    va_start(args, format);
    int n = vsnprintf(dst, sizeof dst, format, args);
    va_end(args);
    if (n >= 0 && static_cast<size_t>(n) < sizeof dst) return true;
    memset(dst, 0, sizeof dst);
    return false;
}

bool HasControlCharacter(const char *text)
{
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p != '\0'; ++p)
        if (*p < 0x20 || *p == 0x7f) return true;
    return false;
}
