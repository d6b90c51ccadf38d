/*
 * Checks, copies and joins fixed 128-byte texts; each refuses rather than cutting, and a refused
 * copy or join leaves the destination empty.
 */
#include "service/text.h"

#include <cstring>

bool FitsText(const char *text, size_t len)
{
    return len < kTextSize && memchr(text, '\0', len) == nullptr;
}

bool CopyText(char (&dst)[kTextSize], const char *src, size_t len)
{
    if (!FitsText(src, len)) {
        dst[0] = '\0';
        return false;
    }
    memcpy(dst, src, len);
    dst[len] = '\0';
    return true;
}

bool JoinText(char (&dst)[kTextSize], const char *first, const char *second)
{
    size_t firstLen = strlen(first);
    size_t secondLen = strlen(second);
    // Needs firstLen + 1 + secondLen below 128: 100 and 26 fit, 100 and 27 do not; testing
    // firstLen first keeps the subtraction from wrapping.
    if (firstLen >= kTextSize || secondLen >= kTextSize - firstLen - 1) {
        dst[0] = '\0';
        return false;
    }
    memcpy(dst, first, firstLen);
    dst[firstLen] = ',';
    // secondLen + 1 copies second's NUL too.
    memcpy(dst + firstLen + 1, second, secondLen + 1);
    return true;
}

bool HasControlCharacter(const char *text)
{
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p != '\0'; ++p)
        if (*p < 0x20 || *p == 0x7f) return true;
    return false;
}
