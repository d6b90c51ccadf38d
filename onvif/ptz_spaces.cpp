/*
 * Maps between the camera record's counts and the generic ONVIF spaces, and turns a generic
 * position into the camera's pan and tilt text and its zoom step. The PTZ operations read
 * positions through PositionFromCounts, check requests with the range tests, and get their move
 * targets from Translated and ContinuousTarget. All functions are pure and share only constant
 * scales.
 */
#include "onvif/ptz_spaces.h"

#include <cmath>

#include "platform/camera_info.h"
#include "platform/zoom_queue.h"
#include "service/move_rules.h"
#include "service/number_text.h"

static constexpr double kPanMillidegreesPerUnit = 180000.0; // x = 1 is half a turn
static constexpr double kTiltMillidegreesPerUnit = 45000.0; // y from -1 to 1 is 90 degrees
// Zoom 1 maps to kZoomStepMax steps in tenths, which is the last step.
static constexpr double kZoomTenthsPerUnit = static_cast<double>(kZoomStepMax) * 10.0;

PtzPosition PositionFromCounts(int32_t panPos, int32_t tiltPos, int32_t zoomPos)
{
    int32_t turn = kRecordPanCountsPerTurn;
    double tiltSpan = static_cast<double>(kRecordTiltCountsPer90Degrees);
    // Pan is wrapped into one turn first, so count -1 becomes turn - 1.
    int32_t pan = panPos % turn;
    if (pan < 0) pan += turn;
    double degrees = pan * 360.0 / turn;
    PtzPosition position;
    // Degrees above 180 become negative: 270 degrees gives 1.5 - 2 = -0.5.
    position.pan = degrees <= 180.0 ? degrees / 180.0 : degrees / 180.0 - 2.0;
    // A tilt count of 0 gives -1, and kRecordTiltCountsPer90Degrees gives 1.
    position.tilt = tiltPos * 2.0 / tiltSpan - 1.0;
    position.zoom = static_cast<double>(zoomPos) / static_cast<double>(kZoomStepMax);
    return position;
}

void PanTiltMoveText(double pan, double tilt, char (&out)[kTextSize])
{
    double panMillidegrees = pan * kPanMillidegreesPerUnit;
    // Tilt 1 gives 0 millidegrees and -1 gives -90000. Pan 0.5 gives 90000.
    double tiltMillidegrees = (tilt - 1.0) * kTiltMillidegreesPerUnit;
    char panText[kFloatTextMax + 1];
    char tiltText[kFloatTextMax + 1];
    FloatText(panText, PanDegreesFromMillidegrees(panMillidegrees, std::signbit(panMillidegrees)));
    FloatText(tiltText, TiltDegreesFromMillidegrees(tiltMillidegrees, std::signbit(tiltMillidegrees)));
    JoinText(out, panText, tiltText); // two "%f" texts always fit
}

int32_t ZoomStepFor(double zoom)
{
    // Zoom 0.5 gives half of kZoomStepMax * 10 tenths.
    return ZoomStepFromTenths(zoom * kZoomTenthsPerUnit);
}

bool InPanTiltRange(double pan, double tilt)
{
    return pan >= -1.0 && pan <= 1.0 && tilt >= -1.0 && tilt <= 1.0;
}

bool InZoomRange(double zoom)
{
    return zoom >= 0.0 && zoom <= 1.0;
}

static double Clamp(double value, double low, double high)
{
    return value < low ? low : value > high ? high : value;
}

PtzPosition Translated(const PtzPosition &from, double dPan, double dTilt, double dZoom)
{
    PtzPosition to;
    to.pan = from.pan + dPan;
    // Both inputs lie within [-1, 1], so the sum lies within [-2, 2] and one shift is enough. For
    // example, -0.9 - 0.4 gives -1.3, which becomes 0.7.
    if (to.pan > 1.0) to.pan -= 2.0;
    if (to.pan < -1.0) to.pan += 2.0;
    to.tilt = Clamp(from.tilt + dTilt, -1.0, 1.0);
    to.zoom = Clamp(from.zoom + dZoom, 0.0, 1.0);
    return to;
}

static double Toward(double from, double velocity, double low, double high)
{
    // Only the sign of the velocity matters; its size is ignored.
    return velocity > 0.0 ? high : velocity < 0.0 ? low : from;
}

PtzPosition ContinuousTarget(const PtzPosition &from, double vPan, double vTilt, double vZoom)
{
    // kReach is 170/180, about 0.944. Moving right from pan 0.5, the end is 1.0. From 0.0 the end
    // is a full unit away, so the target is 0.944.
    static constexpr double kReach = kContinuousPanReachDegrees / 180.0;
    PtzPosition to;
    // The pan's end, unless it lies half a turn or more away in that
    // direction; then as far as the camera surely turns that way.
    if (vPan > 0.0) to.pan = from.pan > 1.0 - kReach ? 1.0 : from.pan + kReach;
    else if (vPan < 0.0) to.pan = from.pan < kReach - 1.0 ? -1.0 : from.pan - kReach;
    else to.pan = from.pan;
    to.tilt = Toward(from.tilt, vTilt, -1.0, 1.0);
    to.zoom = Toward(from.zoom, vZoom, 0.0, 1.0);
    return to;
}
