// The handler's entry: links to the camera that last for the process, then
// one request at a time until the FastCGI kit says no more will come.
// Started as a plain CGI program, the kit serves exactly one request.
#include <cstdlib>

#include "platform/camera_info.h"
#include "service/request.h"
#include "service/zoom_queue.h"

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

int main(void)
{
    attachCameraInfo();
    g_mq_fd = OpenZoomQueue();

    const RequestIo io = {{RequestVariable, ReadRequestBody}, FCGI_printf};
    while (FCGI_Accept() >= 0) ServeRequest(io);

    CloseZoomQueue();
    return 0;
}
