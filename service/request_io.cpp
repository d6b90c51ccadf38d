#include "service/request_io.h"

#include <cerrno>
#include <cstring>
#include <poll.h>

#include "service/stop_request.h"

void WriteAnswerHeader(ResponseWrite write)
{
    // No blank after the colon, kept on purpose: docs/glossary.md.
    WriteLiteral(write, "Content-Type:text/plain\r\n\r\n");
}

void WriteRefusal(ResponseWrite write, const Refusal &refusal)
{
    WriteLiteral(write, "Status: ");
    write(refusal.status, strlen(refusal.status));
    WriteLiteral(write, "\r\n");
    WriteAnswerHeader(write);
    write(refusal.reason, strlen(refusal.reason));
    WriteLiteral(write, "\r\n");
}

bool InputArrives(int fd)
{
    struct pollfd input = {fd, POLLIN, 0};
    int ready;
    do {
        ready = poll(&input, 1, kUnlengthedBodyWaitMs);
    } while (ready < 0 && errno == EINTR && !g_stopRequested);
    return ready > 0;
}
