#include "service/zoom_command.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/zoom_queue.h"
#include "service/real_arith.h"
#include "service/stop_request.h"

int32_t ZoomLevelFromText(const char *value)
{
    double steps = strtod(value, nullptr) / 10.0;
    // The narrowing is part of the camera's arithmetic, and the added 0.1
    // lands a quotient it leaves just below a whole step on that step
    // (kept on purpose, docs/glossary.md).
    steps = static_cast<double>(NarrowToFloat(steps));
    steps = steps + 0.1;
    return RealToInt32(steps);
}

void HandleAbsolutePosition_Zoom(const char *value)
{
    LensZoomMsg msg;
    memset(&msg, 0, sizeof msg); // the gap bytes go out too
    msg.kind = 0;
    msg.cmd = kZoomCommand;
    msg.level = ZoomLevelFromText(value);
    msg.extra = 0;
    // A full queue makes the request wait for the camera's zoom process,
    // and a signal does not lose the message; only a stop (the process is
    // ending, and this request gets no OK) ends the wait and drops it.
    while (SendZoomMessage(&msg) != 0 && (errno == ETIMEDOUT || errno == EINTR) && !g_stopRequested) {
    }
}
