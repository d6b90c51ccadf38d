// The answer to a request without parameters: stop the zoom, then report
// pan, tilt and zoom from the camera-information record's motor counts.
#pragma once

#include <cstdint>

#include "platform/camera_info.h"

typedef int (*ResponsePrint)(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Counts to the web side's units: millidegrees, and tenths of a zoom step.
int32_t ReportPan(int32_t panPos);
int32_t ReportTilt(int32_t tiltPos); // printed after a fixed '-'
int32_t ReportZoom(int32_t zoomPos);

// Sets "lens.zoom_in" and "lens.zoom_out" to "0".
void StopZoom(void);

// The three report lines. Each count is read as its line is written: the
// record is live and nothing is locked.
void WritePositionReport(ResponsePrint print, const CameraInfo *info);
