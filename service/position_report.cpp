#include "service/position_report.h"

#include <cstring>

#include "platform/camera_conf.h"
#include "platform/camera_info.h"
#include "service/number_text.h"
#include "service/real_arith.h"

// The + 10 here, the 90010 in the tilt and the fixed '-' the tilt is
// printed after are kept on purpose: docs/glossary.md.
int32_t ReportPan(int32_t panPos)
{
    if (panPos == 0) return 0;
    // The product is a 32-bit one, as on the camera, and wraps past +-2147483.
    double angle = static_cast<double>(WrappingMul32(panPos, 1000));
    angle = angle / static_cast<double>(kRecordPanCountsPerTurn);
    angle = angle * 360.0;
    angle = angle + 10.0;
    int32_t pan = RealToInt32(angle);
    return pan / 10 * 10;
}

int32_t ReportTilt(int32_t tiltPos)
{
    int32_t steps = WrappingMul32(tiltPos, 1000) / kRecordTiltCountsPer90Degrees;
    int32_t tilt = 90010 - steps * 90; // |steps| <= 346424: no overflow
    return tilt / 1000 * 1000;
}

int32_t ReportZoom(int32_t zoomPos)
{
    return WrappingMul32(zoomPos, 10);
}

static const Refusal kNoCameraInfo = {"503 Service Unavailable", "camera information unavailable"};

// One report line: the name with its '=' (and the tilt's fixed '-'), the
// number, CR LF.
static constexpr size_t kReportNameMax = 6; // "tilt=-"

static void WriteReportLine(ResponseWrite write, const char *name, size_t nameLen, int32_t number)
{
    char line[kReportNameMax + kIntTextMax + 2];
    memcpy(line, name, nameLen);
    size_t len = nameLen + IntText(line + nameLen, number);
    line[len++] = '\r';
    line[len++] = '\n';
    write(line, len);
}

template <size_t N> static void WriteReportLine(ResponseWrite write, const char (&name)[N], int32_t number)
{
    static_assert(N - 1 <= kReportNameMax);
    WriteReportLine(write, name, N - 1, number);
}

bool WritePositionReport(ResponseWrite write)
{
    // Every report stops the zoom first, record or not.
    KoConfSet("lens.zoom_in", "0");
    KoConfSet("lens.zoom_out", "0");

    // The camera's processes may have started after the handler, or
    // restarted and made the record anew since the last report.
    refreshCameraInfo();
    const CameraInfo *info = g_CameraInfo;
    if (info == nullptr) {
        WriteRefusal(write, kNoCameraInfo);
        return false;
    }
    WriteAnswerHeader(write);
    WriteReportLine(write, "pan=", ReportPan(info->panPos));
    WriteReportLine(write, "tilt=-", ReportTilt(info->tiltPos));
    WriteReportLine(write, "zoom=", ReportZoom(info->zoomPos));
    return true;
}
