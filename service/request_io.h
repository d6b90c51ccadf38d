// What one request reads and writes, and how it is refused. The caller of
// ServeRequest supplies the I/O: the FastCGI kit in the handler, a fake in
// the tests and the fuzzer.
#pragma once

#include <cstddef>

// Where a request comes from: its CGI variables and its body stream.
struct RequestSource {
    const char *(*get_var)(const char *name);    // null when unset
    size_t (*read_body)(char *buf, size_t size); // 0 at end of body
};

// Where the answer goes: printf-style writes to the response.
typedef int (*ResponsePrint)(const char *format, ...) __attribute__((format(printf, 1, 2)));

struct RequestIo {
    RequestSource source;
    ResponsePrint print;
};

// Why a request is not served: an HTTP status and a one-line reason.
struct Refusal {
    const char *status; // e.g. "413 Content Too Large"
    const char *reason;
};

// "Content-Type:text/plain" and the blank line that ends the header.
void WriteAnswerHeader(ResponsePrint print);

// A CGI "Status:" line, the header, and the reason as the answer's one line.
void WriteRefusal(ResponsePrint print, const Refusal &refusal);
