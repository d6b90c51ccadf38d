#include "service/move_rules.h"

#include <cstring>

#include "service/real_arith.h"

// Millidegrees on the wire, degrees in the configuration value. Single
// precision throughout: the camera's own rounding shows in the digits.
[[gnu::noinline]] static float MillidegreesToDegrees(double millidegrees)
{
    float parsed = NarrowToFloat(millidegrees);
    return parsed / 1000.0f;
}

float PanDegreesFromMillidegrees(double millidegrees, bool negative)
{
    float pan = MillidegreesToDegrees(millidegrees);
    if (negative) pan = pan + 360.0f;
    return pan;
}

float TiltDegreesFromMillidegrees(double millidegrees, bool negative)
{
    // The head's tilt runs from 0 (looking down) to 90 degrees; the web side
    // gives it as -90000..0 millidegrees, and anything not negative is level
    // (kept on purpose, docs/glossary.md).
    float tilt = 90.0f;
    if (negative) tilt = MillidegreesToDegrees(millidegrees) + 90.0f;
    return tilt;
}

int32_t ZoomStepFromTenths(double tenths)
{
    double steps = tenths / 10.0;
    // The narrowing is part of the camera's arithmetic, and the added 0.1
    // lands a quotient it leaves just below a whole step on that step
    // (kept on purpose, docs/glossary.md).
    steps = static_cast<double>(NarrowToFloat(steps));
    steps = steps + 0.1;
    return RealToInt32(steps);
}

LensZoomMsg ZoomMessage(int32_t level)
{
    LensZoomMsg msg;
    memset(&msg, 0, sizeof msg); // the gap bytes go out too
    msg.kind = 0;
    msg.cmd = kZoomCommand;
    msg.level = level;
    msg.extra = 0;
    return msg;
}
