// The FastCGI handler's entry: links to the camera that last for the
// process, then one request at a time until the FastCGI kit says no more
// will come, or the web server asks the process to stop. Started as a plain
// CGI program, the kit serves exactly one request (cgi_main.cpp is the
// handler for that form without the kit).
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <unistd.h>

#include "service/parameter_table.h"
#include "service/process_life.h"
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

// The kit's stream of a FastCGI request always ends; started as a CGI
// program, the kit reads the real standard input, which may not.
static size_t ReadUnlengthedBody(char *buf, size_t size)
{
    return FCGX_IsCGI() && !InputArrives(STDIN_FILENO) ? 0 : ReadRequestBody(buf, size);
}

// The kit's fwrite takes a pointer to non-const; it only reads through it.
static void WriteResponse(const char *text, size_t len)
{
    fwrite(const_cast<char *>(text), 1, len, stdout);
}

static void StartKit(void)
{
    FCGX_Init();
}

// The kit leaves a signal alone once it has a handler, so a stop also
// tells the kit, whose accept then returns no further request. The kit
// looks at that flag just before it calls accept(): a stop landing in
// between would leave the process waiting for a request that is never
// served. A second later an alarm interrupts that accept, and the kit then
// sees the flag.
static void TellKitToStop(void)
{
    FCGX_ShutdownPending();
    alarm(1);
}

static void OnAlarm(int)
{
}

int main(void)
{
    OpenCameraLinks();
    struct sigaction action;
    memset(&action, 0, sizeof action);
    sigemptyset(&action.sa_mask);
    action.sa_handler = OnAlarm; // no restart: the accept it interrupts returns
    sigaction(SIGALRM, &action, nullptr);
    HandleStopSignals(StartKit, TellKitToStop);

    const RequestIo io = {{RequestVariable, ReadRequestBody, ReadUnlengthedBody}, WriteResponse};
    while (!g_stopRequested && FCGI_Accept() >= 0) ServeRequest(io, allSDKdefine, std::size(allSDKdefine));

    CloseCameraLinks();
    return 0;
}
