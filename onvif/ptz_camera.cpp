/*
 * Thin wrappers over the platform calls. ReadRecord refreshes the camera record and copies its raw
 * counts; SendPanTilt and SendZoom turn generic-space values into the camera's move text and zoom
 * step. HaltPanTilt stops the head by sending a move to the position the record reports.
 */
#include "onvif/ptz_camera.h"

#include "platform/camera_conf.h"
#include "platform/camera_info.h"
#include "platform/zoom_queue.h"
#include "service/move_rules.h"

bool ReadRecord(RecordCounts *counts)
{
    // The camera's processes may have started after this one, or made the
    // record anew since.
    refreshCameraInfo();
    const CameraInfo *info = g_CameraInfo;
    if (info == nullptr) return false;
    counts->pan = info->panPos;
    counts->tilt = info->tiltPos;
    counts->zoom = info->zoomPos;
    return true;
}

bool SendPanTilt(double pan, double tilt)
{
    char move[kTextSize];
    PanTiltMoveText(pan, tilt, move);
    return KoConfSet("pt.action.move.absolute", move) == 0;
}

bool SendZoom(double zoom)
{
    LensZoomMsg msg = ZoomMessage(ZoomStepFor(zoom));
    return SendZoomMessage(&msg) == 0;
}

void StopZoom(void)
{
    KoConfSet("lens.zoom_in", "0");
    KoConfSet("lens.zoom_out", "0");
}

bool HaltPanTilt(const RecordCounts &now)
{
    PtzPosition here = PositionFromCounts(now.pan, now.tilt, now.zoom);
    return SendPanTilt(here.pan, here.tilt);
}
