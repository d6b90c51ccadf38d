#include "service/zoom_command.h"

#include <cstdlib>
#include <cstring>

#include "service/real_arith.h"
#include "service/zoom_queue.h"

int32_t ZoomLevelFromText(const char *value)
{
    double steps = strtod(value, nullptr) / 10.0;
    // The narrowing is part of the camera's arithmetic, and the added 0.1
    // lands a quotient it leaves just below a whole step on that step.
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
    SendZoomMessage(msg);
}
