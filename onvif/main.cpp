// ptz-onvif, the ONVIF service's FastCGI program: the links to the camera
// that last for the process, then one request at a time until the FastCGI
// kit says no more will come or the web server asks it to stop, as the
// handler does. Started with PTZ_ONVIF_TIMER=1 it is the timer that ends a
// continuous move (move_timer.h). ptz-onvif-cgi (cgi_main.cpp) is the same
// service as a plain CGI program.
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
    HandleStopSignalsWithKit();

    const OnvifIo io = {KitRequestVariable, KitReadBody, KitReadUnlengthedBody, KitWrite};
    while (!g_stopRequested && KitAccept() >= 0) ServeOnvifRequest(io, time(nullptr));

    CloseCameraLinks();
    return 0;
}
