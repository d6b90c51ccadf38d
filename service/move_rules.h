// The rules that turn the web side's units into the camera's commands,
// shared by every front to the camera (the handler, the ONVIF service):
// millidegrees to the degrees of "pt.action.move.absolute", tenths of a
// zoom step to the zoom message's whole step. Each is kept digit for digit
// (docs/glossary.md).
#pragma once

#include <cstdint>

#include "platform/zoom_queue.h"

// The pan the absolute move sends, in degrees: single precision, a turn
// added when `negative` (the handler: the value's text starts with '-').
float PanDegreesFromMillidegrees(double millidegrees, bool negative);

// The tilt the absolute move sends, in degrees, where the camera's 0 is
// straight down and 90 level: level unless `negative`.
float TiltDegreesFromMillidegrees(double millidegrees, bool negative);

// Tenths of a zoom step to whole steps: narrowed to single precision, plus
// 0.1, cut toward zero; nothing clamped.
int32_t ZoomStepFromTenths(double tenths);

// The zoom queue's message for `level`, its gap bytes zero.
LensZoomMsg ZoomMessage(int32_t level);
