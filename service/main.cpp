// The FastCGI handler's entry: links to the camera that last for the
// process, then one request at a time until the FastCGI kit says no more
// will come, or the web server asks the process to stop. Started as a plain
// CGI program, the kit serves exactly one request (cgi_main.cpp is the
// handler for that form without the kit).
#include <iterator>

#include "service/kit_io.h"
#include "service/parameter_table.h"
#include "service/process_life.h"
#include "service/request.h"
#include "service/stop_request.h"

int main(void)
{
    OpenCameraLinks();
    HandleStopSignalsWithKit();

    const RequestIo io = {{KitRequestVariable, KitReadBody, KitReadUnlengthedBody}, KitWrite};
    while (!g_stopRequested && KitAccept() >= 0) ServeRequest(io, allSDKdefine, std::size(allSDKdefine));

    CloseCameraLinks();
    return 0;
}
