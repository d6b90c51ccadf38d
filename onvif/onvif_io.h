// What one ONVIF request reads and writes. The caller supplies it: the
// FastCGI kit in ptz-onvif, standard input and output in ptz-onvif-cgi, a
// fake in the tests and the fuzzer.
#pragma once

#include <cstddef>

struct OnvifIo {
    const char *(*get_var)(const char *name);    // a CGI variable; null when unset
    size_t (*read_body)(char *buf, size_t size); // 0 at end of body
    // The same for a body no length announced: 0, not a wait, when nothing
    // comes (a web server may leave the input open and send nothing).
    size_t (*read_unlengthed)(char *buf, size_t size);
    void (*write)(const char *text, size_t len); // appended to the answer
};
