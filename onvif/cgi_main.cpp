// ptz-onvif-cgi: the ONVIF service as a plain CGI program, one request per
// process, without the FastCGI kit. The timer of a continuous move is this
// program started again with PTZ_ONVIF_TIMER=1 (move_timer.h).
#include <cstdlib>
#include <ctime>

#include "onvif/move_timer.h"
#include "onvif/onvif_request.h"
#include "onvif/settings.h"
#include "service/kit_io.h"
#include "service/process_life.h"
#include "service/stop_request.h"

extern char **environ;

int main(void)
{
    KeepStartEnvironment(environ);
    if (!ReadOnvifSettings()) return 1;
    OpenCameraLinks();
    if (getenv(kTimerMark) != nullptr) return RunMoveTimer();
    HandleStopSignals(nullptr, nullptr);
    IgnoreBrokenPipe();

    const OnvifIo io = {CgiRequestVariable, CgiReadBody, CgiReadUnlengthedBody, CgiWrite};
    if (!g_stopRequested) ServeOnvifRequest(io, time(nullptr));

    CloseCameraLinks();
    return 0;
}
