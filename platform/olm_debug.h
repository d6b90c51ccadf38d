// Debug output of the camera platform.
#pragma once

extern "C" {

// printf-style debug line; where it goes is the platform's business.
void olmdebug(const char *format, ...) __attribute__((format(printf, 1, 2)));
}
