// The plain CGI handler's entry: the same service as the FastCGI handler,
// for exactly one request per process, without the FastCGI kit. The request
// is in the environment and on standard input, the answer goes to standard
// output. Loading no kit is most of what a CGI request costs.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <unistd.h>

#include "service/parameter_table.h"
#include "service/process_life.h"
#include "service/request.h"
#include "service/stop_request.h"

static const char *RequestVariable(const char *name)
{
    return getenv(name);
}

// A signal that is no stop does not end the body early.
static size_t ReadRequestBody(char *buf, size_t size)
{
    for (;;) {
        ssize_t n = read(STDIN_FILENO, buf, size);
        if (n >= 0) return static_cast<size_t>(n);
        if (errno != EINTR || g_stopRequested) return 0;
    }
}

static size_t ReadUnlengthedBody(char *buf, size_t size)
{
    return InputArrives(STDIN_FILENO) ? ReadRequestBody(buf, size) : 0;
}

static void WriteResponse(const char *text, size_t len)
{
    fwrite(text, 1, len, stdout);
}

int main(void)
{
    OpenCameraLinks();
    HandleStopSignals(nullptr, nullptr);
    // A web server that has closed the answer's pipe (its client left) must
    // not end the request half done: the write fails, the commands run. The
    // kit does the same for the FastCGI handler.
    signal(SIGPIPE, SIG_IGN);

    const RequestIo io = {{RequestVariable, ReadRequestBody, ReadUnlengthedBody}, WriteResponse};
    if (!g_stopRequested) ServeRequest(io, allSDKdefine, std::size(allSDKdefine));

    CloseCameraLinks();
    return 0; // the answer is flushed on the way out
}
