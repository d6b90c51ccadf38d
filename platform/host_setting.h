// A setting of the host stand-ins (CAMERA_INFO_SHM, CAMERA_CONF_SOCKET),
// read when the program is loaded: under FastCGI the environment becomes
// each request's CGI variables after the first accept.
#pragma once

#include <cstddef>

// The variable `name`, or `fallback` when it is unset or empty, copied with
// its NUL into `out`. False, and `out` left as it was, when it does not fit.
__attribute__((visibility("hidden"))) bool ReadHostSetting(const char *name, const char *fallback, char *out,
                                                          size_t size);
