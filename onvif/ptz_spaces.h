// The generic ONVIF spaces on the camera's ranges (docs/onvif.md has the
// table). A position goes to the camera through the web side's units and
// the handler's own rules (service/move_rules.h), so both fronts send the
// same command for the same place:
//   pan  x in [-1, 1]  -> x * 180000 millidegrees (-1 and 1 both half a turn)
//   tilt y in [-1, 1]  -> (y - 1) * 45000 millidegrees (-1 straight down, 1 level)
//   zoom z in [0, 1]   -> z * 300 tenths of a step (0 the widest, 1 the last step)
// and comes back from the record's counts at the record's full resolution.
#pragma once

#include <cstdint>

#include "service/text.h"

struct PtzPosition {
    double pan, tilt, zoom;
};

// Where a continuous pan heads at most: the camera turns to an absolute
// target the shorter way round, so a target half a turn away or more could
// send the head the other way.
inline constexpr double kContinuousPanReachDegrees = 170.0;

// The record's counts as a position in the generic spaces; pan wrapped
// into a turn first.
PtzPosition PositionFromCounts(int32_t panPos, int32_t tiltPos, int32_t zoomPos);

// The value of "pt.action.move.absolute" for a generic pan and tilt:
// "<pan>,<tilt>" in degrees, as the handler writes it.
void PanTiltMoveText(double pan, double tilt, char (&out)[kTextSize]);

// The zoom message's step for a generic zoom.
int32_t ZoomStepFor(double zoom);

// Within a space's range (NaN is not).
bool InPanTiltRange(double pan, double tilt);
bool InZoomRange(double zoom);

// A relative move's target: pan wrapped into [-1, 1], tilt and zoom held
// at their ranges' ends.
PtzPosition Translated(const PtzPosition &from, double dPan, double dTilt, double dZoom);

// Where a continuous move with these velocities heads: the end of each
// range in its direction (pan at most kContinuousPanReachDegrees away), or
// where the head is for a velocity of 0.
PtzPosition ContinuousTarget(const PtzPosition &from, double vPan, double vTilt, double vZoom);
