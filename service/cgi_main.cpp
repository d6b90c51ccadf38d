// The plain CGI handler's entry: the same service as the FastCGI handler,
// for exactly one request per process, without the FastCGI kit. The request
// is in the environment and on standard input, the answer goes to standard
// output. Loading no kit is most of what a CGI request costs.
#include <iterator>

#include "service/kit_io.h"
#include "service/parameter_table.h"
#include "service/process_life.h"
#include "service/request.h"
#include "service/stop_request.h"

int main(void)
{
    OpenCameraLinks();
    HandleStopSignals(nullptr, nullptr);
    // The kit does the same for the FastCGI handler.
    IgnoreBrokenPipe();

    const RequestIo io = {{CgiRequestVariable, CgiReadBody, CgiReadUnlengthedBody}, CgiWrite};
    if (!g_stopRequested) ServeRequest(io, allSDKdefine, std::size(allSDKdefine));

    CloseCameraLinks();
    return 0; // the answer is flushed on the way out
}
