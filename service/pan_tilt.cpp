#include "service/pan_tilt.h"

#include <cstdlib>
#include <cstring>

#include "platform/camera_conf.h"
#include "service/number_text.h"
#include "service/move_rules.h"

char caPan[kTextSize];
char caPanBy[kTextSize];

// The stored pan, the comma and the tilt: two "%f" texts always fit.
static_assert(2 * kFloatTextMax + 1 < kTextSize, "an absolute move fits a fixed text");
static_assert(kFloatTextMax < kTextSize, "a pan fits caPan");

float AbsolutePanDegrees(const char *value)
{
    // Only the first character counts: " -5000" stays negative
    // (kept on purpose, docs/glossary.md).
    return PanDegreesFromMillidegrees(strtod(value, nullptr), value[0] == '-');
}

float AbsoluteTiltDegrees(const char *value)
{
    // Not parsed at all unless it starts with '-': any other tilt is level.
    bool negative = value[0] == '-';
    return TiltDegreesFromMillidegrees(negative ? strtod(value, nullptr) : 0.0, negative);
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
