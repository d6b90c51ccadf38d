#include "service/process_life.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <unistd.h>

#include "platform/camera_info.h"
#include "platform/zoom_queue.h"
#include "service/stop_request.h"

// Straight to descriptor 2: under FastCGI the stdio error stream belongs to
// the kit.
static void ReportQueueOpenFailure(int error)
{
    char line[128];
    int n = snprintf(line, sizeof line, "In mq_open(): %s\n", strerror(error));
    if (n > 0 && static_cast<size_t>(n) < sizeof line) (void)!write(STDERR_FILENO, line, static_cast<size_t>(n));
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
    const int stops[] = {SIGTERM, SIGUSR1};
    bool ignored[std::size(stops)];
    for (size_t i = 0; i < std::size(stops); ++i) {
        struct sigaction current;
        ignored[i] = sigaction(stops[i], nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
    }
    if (startKit != nullptr) startKit();

    struct sigaction action;
    memset(&action, 0, sizeof action);
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0; // no restart: a waiting accept, read or send returns
    for (size_t i = 0; i < std::size(stops); ++i) {
        action.sa_handler = ignored[i] ? SIG_IGN : OnStopSignal;
        sigaction(stops[i], &action, nullptr);
    }
}
