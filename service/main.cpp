// The handler's entry: links to the camera that last for the process, then
// one request at a time until the FastCGI kit says no more will come, or
// the web server asks the process to stop. Started as a plain CGI program,
// the kit serves exactly one request.
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <unistd.h>

#include "platform/camera_info.h"
#include "platform/zoom_queue.h"
#include "service/parameter_table.h"
#include "service/request.h"
#include "service/stop_request.h"

// Last: the kit's stdio redefinitions must not be undone by a standard
// header included after it, or every FastCGI response comes out empty.
#include <fcgi_stdio.h>

// After each accept the kit has made the request's CGI variables the
// process environment.
static const char *RequestVariable(const char *name)
{
    return getenv(name);
}

static size_t ReadRequestBody(char *buf, size_t size)
{
    return fread(buf, 1, size, stdin);
}

// Straight to descriptor 2: under FastCGI the stdio error stream belongs to
// the kit.
static void ReportQueueOpenFailure(int error)
{
    char line[128];
    int n = snprintf(line, sizeof line, "In mq_open(): %s\n", strerror(error));
    if (n > 0 && static_cast<size_t>(n) < sizeof line) (void)!write(STDERR_FILENO, line, static_cast<size_t>(n));
}

// SIGTERM and SIGUSR1 end the process even while a zoom send waits on a
// full queue. The kit leaves a signal alone once it has a handler, so this
// one also tells the kit, whose accept then returns no further request.
// The kit looks at that flag just before it calls accept(): a stop landing
// in between would leave the process waiting for a request that is never
// served. A second later an alarm interrupts that accept, and the kit then
// sees the flag.
static void OnStopSignal(int)
{
    g_stopRequested = 1;
    FCGX_ShutdownPending();
    alarm(1);
}

static void OnAlarm(int)
{
}

static void HandleStopSignals(void)
{
    struct sigaction action;
    memset(&action, 0, sizeof action);
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0; // no restart: a waiting accept or send returns
    action.sa_handler = OnAlarm;
    sigaction(SIGALRM, &action, nullptr);

    // A stop signal that whoever started us left ignored stays ignored. The
    // kit, when it starts, puts its own handlers over ignored signals as
    // well: note them first, start the kit, then set each one.
    struct sigaction term, usr1;
    sigaction(SIGTERM, nullptr, &term);
    sigaction(SIGUSR1, nullptr, &usr1);
    FCGX_Init();
    action.sa_handler = OnStopSignal;
    sigaction(SIGTERM, term.sa_handler == SIG_IGN ? &term : &action, nullptr);
    sigaction(SIGUSR1, usr1.sa_handler == SIG_IGN ? &usr1 : &action, nullptr);
}

int main(void)
{
    attachCameraInfo();
    if (OpenZoomQueue() != 0) ReportQueueOpenFailure(errno);
    HandleStopSignals();

    const RequestIo io = {{RequestVariable, ReadRequestBody}, FCGI_printf};
    while (!g_stopRequested && FCGI_Accept() >= 0) ServeRequest(io, allSDKdefine, std::size(allSDKdefine));

    CloseZoomQueue();
    return 0;
}
