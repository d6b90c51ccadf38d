#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "service/kit_io.h"
#include "service/request_io.h"
#include "service/stop_request.h"

const char *CgiRequestVariable(const char *name)
{
    return getenv(name);
}

// A signal that is no stop does not end the body early. A stop ends it,
// and every read after it: the rest of a body cut short is read off before
// the refusal, and would be waited for.
size_t CgiReadBody(char *buf, size_t size)
{
    while (!g_stopRequested) {
        ssize_t n = read(STDIN_FILENO, buf, size);
        if (n >= 0) return static_cast<size_t>(n);
        if (errno != EINTR) return 0;
    }
    return 0;
}

size_t CgiReadUnlengthedBody(char *buf, size_t size)
{
    return InputArrives(STDIN_FILENO) ? CgiReadBody(buf, size) : 0;
}

void CgiWrite(const char *text, size_t len)
{
    fwrite(text, 1, len, stdout);
}

void IgnoreBrokenPipe(void)
{
    signal(SIGPIPE, SIG_IGN);
}
