#include "service/pan_tilt.h"

#include <cstdlib>
#include <cstring>

#include "platform/camera_conf.h"
#include "service/real_arith.h"

char caPan[kTextSize];
char caPanBy[kTextSize];

// Millidegrees on the wire, degrees in the configuration value. Single
// precision throughout: the camera's own rounding shows in the digits.
static float MillidegreesToDegrees(const char *value)
{
    float parsed = NarrowToFloat(strtod(value, nullptr));
    return parsed / 1000.0f;
}

void HandleAbsolutePosition_Pan(const char *value)
{
    float pan = MillidegreesToDegrees(value);
    // Only the first character counts: " -5000" stays negative
    // (kept on purpose, docs/glossary.md).
    if (value[0] == '-') pan = pan + 360.0f;
    FormatText(caPan, "%f", static_cast<double>(pan)); // at most 47 characters
}

void HandleAbsolutePosition_Tilt(const char *value)
{
    // The head's tilt runs from 0 (looking down) to 90 degrees; the web side
    // gives it as -90000..0 millidegrees, and anything not negative is level
    // (kept on purpose, docs/glossary.md).
    float tilt = 90.0f;
    if (value[0] == '-') tilt = MillidegreesToDegrees(value) + 90.0f;

    char tiltText[kTextSize];
    char move[kTextSize];
    FormatText(tiltText, "%f", static_cast<double>(tilt));
    if (FormatText(move, "%s,%s", caPan, tiltText)) KoConfSet("pt.action.move.absolute", move);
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
    char tiltBy[kTextSize];
    char move[kTextSize];
    CopyText(tiltBy, value, strlen(value));
    // Two 127-character halves do not fit: a cut value would move the head
    // somewhere nobody asked for, so no call is made.
    if (FormatText(move, "%s,%s", caPanBy, tiltBy)) KoConfSet("pt.click_on_center", move);
}
