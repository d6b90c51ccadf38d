#include "service/zoom_command.h"

#include <cerrno>
#include <cstdlib>

#include "platform/zoom_queue.h"
#include "service/move_rules.h"
#include "service/stop_request.h"

int32_t ZoomLevelFromText(const char *value)
{
    return ZoomStepFromTenths(strtod(value, nullptr));
}

void HandleAbsolutePosition_Zoom(const char *value)
{
    LensZoomMsg msg = ZoomMessage(ZoomLevelFromText(value));
    // A full queue makes the request wait for the camera's zoom process,
    // and a signal does not lose the message; only a stop (the process is
    // ending, and this request gets no OK) ends the wait and drops it.
    while (SendZoomMessage(&msg) != 0 && (errno == ETIMEDOUT || errno == EINTR) && !g_stopRequested) {
    }
}
