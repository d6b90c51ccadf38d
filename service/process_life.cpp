#include "service/process_life.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <sys/uio.h>
#include <unistd.h>

#include "platform/camera_info.h"
#include "platform/zoom_queue.h"
#include "service/stop_request.h"

// Straight to descriptor 2 (under FastCGI the stdio error stream belongs to
// the kit), as one line.
static void ReportQueueOpenFailure(int error)
{
    static const char kWhere[] = "In mq_open(): ";
    const char *reason = strerror(error);
    struct iovec parts[] = {
        {const_cast<char *>(kWhere), sizeof kWhere - 1},
        {const_cast<char *>(reason), strlen(reason)},
        {const_cast<char *>("\n"), 1},
    };
    (void)!writev(STDERR_FILENO, parts, 3);
}

void OpenCameraLinks(void)
{
    attachCameraInfo();
    if (OpenZoomQueue() != 0) ReportQueueOpenFailure(errno);
}

void CloseCameraLinks(void)
{
    CloseZoomQueue();
}

// Set before the handlers are, read only by them.
static void (*g_alsoOnStop)(void);

static void OnStopSignal(int)
{
    g_stopRequested = 1;
    if (g_alsoOnStop != nullptr) g_alsoOnStop();
}

void HandleStopSignals(void (*startKit)(void), void (*alsoOnStop)(void))
{
    g_alsoOnStop = alsoOnStop;
    struct sigaction term, usr1;
    sigaction(SIGTERM, nullptr, &term);
    sigaction(SIGUSR1, nullptr, &usr1);
    if (startKit != nullptr) startKit();

    struct sigaction action;
    memset(&action, 0, sizeof action);
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0; // no restart: a waiting accept, read or send returns
    action.sa_handler = OnStopSignal;
    // Left ignored by whoever started the process: put back as it was.
    sigaction(SIGTERM, term.sa_handler == SIG_IGN ? &term : &action, nullptr);
    sigaction(SIGUSR1, usr1.sa_handler == SIG_IGN ? &usr1 : &action, nullptr);
}
