#include "service/pan_tilt.h"

#include <cstdlib>
#include <cstring>

#include "platform/camera_conf.h"
#include "service/number_text.h"
#include "service/real_arith.h"

char caPan[kTextSize];
char caPanBy[kTextSize];

// The stored pan, the comma and the tilt: two "%f" texts always fit.
static_assert(2 * kFloatTextMax + 1 < kTextSize, "an absolute move fits a fixed text");
static_assert(kFloatTextMax < kTextSize, "a pan fits caPan");

// Millidegrees on the wire, degrees in the configuration value. Single
// precision throughout: the camera's own rounding shows in the digits.
[[gnu::noinline]] static float MillidegreesToDegrees(const char *value)
{
    float parsed = NarrowToFloat(strtod(value, nullptr));
    return parsed / 1000.0f;
}

float AbsolutePanDegrees(const char *value)
{
    float pan = MillidegreesToDegrees(value);
    // Only the first character counts: " -5000" stays negative
    // (kept on purpose, docs/glossary.md).
    if (value[0] == '-') pan = pan + 360.0f;
    return pan;
}

float AbsoluteTiltDegrees(const char *value)
{
    // The head's tilt runs from 0 (looking down) to 90 degrees; the web side
    // gives it as -90000..0 millidegrees, and anything not negative is level
    // (kept on purpose, docs/glossary.md).
    float tilt = 90.0f;
    if (value[0] == '-') tilt = MillidegreesToDegrees(value) + 90.0f;
    return tilt;
}

void HandleAbsolutePosition_Pan(const char *value)
{
    FloatText(caPan, AbsolutePanDegrees(value));
}

void HandleAbsolutePosition_Tilt(const char *value)
{
    char tilt[kFloatTextMax + 1];
    char move[kTextSize];
    FloatText(tilt, AbsoluteTiltDegrees(value));
    if (JoinText(move, caPan, tilt)) KoConfSet("pt.action.move.absolute", move);
}

// The relative values go to the camera as text, unparsed: one holding a
// control character is skipped, and the stored relative pan stays.
void HandleRelativePosition_Pan(const char *value)
{
    if (HasControlCharacter(value)) return;
    CopyText(caPanBy, value, strlen(value));
}

void HandleRelativePosition_Tilt(const char *value)
{
    if (HasControlCharacter(value)) return;
    char move[kTextSize];
    // Two 127-character halves do not fit: a cut value would move the head
    // somewhere nobody asked for, so no call is made.
    if (JoinText(move, caPanBy, value)) KoConfSet("pt.click_on_center", move);
}
