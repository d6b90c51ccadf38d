// What one request reads and writes, and how it is refused. The caller of
// ServeRequest supplies the I/O: the FastCGI kit in the handler, standard
// input and output in the plain CGI handler, a fake in the tests and the
// fuzzer.
#pragma once

#include <cstddef>

// How long a read of a body that no length announced waits for the next
// bytes: a web server may pass on a transfer coding and never send the body
// (uwsgi's CGI plugin does, for a chunked one).
inline constexpr int kUnlengthedBodyWaitMs = 250;

// Where a request comes from: its CGI variables and its body stream.
struct RequestSource {
    const char *(*get_var)(const char *name);    // null when unset
    size_t (*read_body)(char *buf, size_t size); // 0 at end of body
    // The same for a body without a length: 0 also when nothing arrives
    // within kUnlengthedBodyWaitMs.
    size_t (*read_unlengthed)(char *buf, size_t size);
};

// Where the answer goes: `len` bytes of text appended to the response.
typedef void (*ResponseWrite)(const char *text, size_t len);

struct RequestIo {
    RequestSource source;
    ResponseWrite write;
};

// Why a request is not served: an HTTP status and a one-line reason.
struct Refusal {
    const char *status; // e.g. "413 Content Too Large"
    const char *reason;
};

// A text known at compile time, without its NUL.
template <size_t N> void WriteLiteral(ResponseWrite write, const char (&text)[N])
{
    write(text, N - 1);
}

// "Content-Type:text/plain" and the blank line that ends the header.
void WriteAnswerHeader(ResponseWrite write);

// A CGI "Status:" line, the header, and the reason as the answer's one line.
void WriteRefusal(ResponseWrite write, const Refusal &refusal);

