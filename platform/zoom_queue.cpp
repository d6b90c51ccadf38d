// The zoom command queue on Linux's POSIX message queues.
#include "platform/zoom_queue.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

mqd_t g_mq_fd = static_cast<mqd_t>(-1);

// How long one send waits on a full queue before it hands back to the
// caller, which decides whether to wait on. It bounds how late a stop that
// arrives just before the wait begins is noticed.
static constexpr long kSendWaitNs = 250L * 1000 * 1000;

// A queue that exists already is used only when root or this process's own
// account made it: any other account could have made it first, before the
// camera's processes started, to read every zoom sent and to send its own.
static mqd_t OpenTrusted(void)
{
    mqd_t q = mq_open(ZOOM_QUEUE_NAME, O_RDWR);
    if (q == static_cast<mqd_t>(-1)) return q;
    struct stat st;
    if (fstat(q, &st) != 0 || (st.st_uid != 0 && st.st_uid != geteuid())) {
        mq_close(q);
        errno = EPERM;
        return static_cast<mqd_t>(-1);
    }
    return q;
}

int OpenZoomQueue(void)
{
    struct mq_attr attr;
    memset(&attr, 0, sizeof attr);
    attr.mq_flags = 0;
    attr.mq_maxmsg = kZoomQueueDepth;
    attr.mq_msgsize = sizeof(LensZoomMsg);
    attr.mq_curmsgs = 0;
    // Run set-user- or set-group-ID (the CGI form of a LAN deployment: the
    // kernel's secure-execution mode), the handler never makes the queue,
    // only opens it: whoever ran it first would own the camera's queue. The
    // camera's zoom process makes it.
    if (getauxval(AT_SECURE) != 0) {
        g_mq_fd = mq_open(ZOOM_QUEUE_NAME, O_RDWR);
    } else {
        g_mq_fd = mq_open(ZOOM_QUEUE_NAME, O_RDWR | O_CREAT | O_EXCL, kZoomQueueMode, &attr);
        // Made by someone else first; removed again before it could be opened: once more.
        for (int tries = 0; g_mq_fd == static_cast<mqd_t>(-1) && errno == EEXIST && tries < 2; ++tries) {
            g_mq_fd = OpenTrusted();
            if (g_mq_fd == static_cast<mqd_t>(-1) && errno == ENOENT)
                g_mq_fd = mq_open(ZOOM_QUEUE_NAME, O_RDWR | O_CREAT | O_EXCL, kZoomQueueMode, &attr);
        }
    }
    return g_mq_fd == static_cast<mqd_t>(-1) ? -1 : 0;
}

int SendZoomMessage(const LensZoomMsg *msg)
{
    // The queue's own timeout is on the real-time clock, as an instant.
    struct timespec until;
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_nsec += kSendWaitNs;
    if (until.tv_nsec >= 1000000000L) {
        until.tv_nsec -= 1000000000L;
        ++until.tv_sec;
    }
    return mq_timedsend(g_mq_fd, reinterpret_cast<const char *>(msg), sizeof *msg, kZoomPriority, &until);
}

void CloseZoomQueue(void)
{
    mq_close(g_mq_fd);
}
