// Both request loops wait a moment for a body that comes with no length; an
// object of its own, so that the FastCGI handler takes nothing else of
// cgi_io.cpp in with it (every byte of the ARM handler counts).
#include <cerrno>
#include <poll.h>

#include "service/kit_io.h"
#include "service/request_io.h"
#include "service/stop_request.h"

bool InputArrives(int fd)
{
    struct pollfd input = {fd, POLLIN, 0};
    int ready;
    do {
        ready = poll(&input, 1, kUnlengthedBodyWaitMs);
    } while (ready < 0 && errno == EINTR && !g_stopRequested);
    return ready > 0;
}
