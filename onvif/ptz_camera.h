// The camera, through the same platform calls as the handler: the
// camera-information record, the configuration key of the absolute move,
// the zoom queue and the zoom stop.
#pragma once

#include <cstdint>

#include "onvif/ptz_spaces.h"

struct RecordCounts {
    int32_t pan, tilt, zoom;
};

// The record as it is now; false when the camera keeps none.
bool ReadRecord(RecordCounts *counts);

// Moves pan and tilt together: the camera's key takes both.
bool SendPanTilt(double pan, double tilt);
// Zooms to the step for `zoom`; false when the queue stayed full through
// the queue's own short wait, or is not open.
bool SendZoom(double zoom);
// Stops the zoom where it is, as every report of the handler does.
void StopZoom(void);
// Stops pan and tilt where the head is: a move to where it is now.
bool HaltPanTilt(const RecordCounts &now);
