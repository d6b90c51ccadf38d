#include "service/zoom_queue.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

mqd_t g_mq_fd = static_cast<mqd_t>(-1);

static constexpr char kZoomQueueName[] = "/3a_queue";
static constexpr long kZoomQueueDepth = 100;

mqd_t OpenZoomQueue(void)
{
    struct mq_attr attr;
    memset(&attr, 0, sizeof attr);
    attr.mq_flags = 0;
    attr.mq_maxmsg = kZoomQueueDepth;
    attr.mq_msgsize = sizeof(LensZoomMsg);
    attr.mq_curmsgs = 0;
    mqd_t mq = mq_open(kZoomQueueName, O_RDWR | O_CREAT, 0770, &attr);
    if (mq == static_cast<mqd_t>(-1)) {
        // Straight to descriptor 2: under FastCGI the stdio error stream
        // belongs to the kit.
        char line[128];
        int n = snprintf(line, sizeof line, "In mq_open(): %s\n", strerror(errno));
        if (n > 0 && static_cast<size_t>(n) < sizeof line) (void)!write(STDERR_FILENO, line, static_cast<size_t>(n));
    }
    return mq;
}

void SendZoomMessage(const LensZoomMsg &msg)
{
    // A signal (the web server stopping us) interrupts a send that waits on
    // a full queue; the message must still go, so the send is made again.
    while (mq_send(g_mq_fd, reinterpret_cast<const char *>(&msg), sizeof msg, kZoomPriority) != 0 && errno == EINTR) {
    }
}

void CloseZoomQueue(void)
{
    mq_close(g_mq_fd);
}
