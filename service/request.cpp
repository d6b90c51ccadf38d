#include "service/request.h"

#include <cstdlib>
#include <cstring>
#include <iterator>
#include <strings.h>

#include "platform/camera_conf.h"
#include "platform/camera_info.h"
#include "platform/olm_debug.h"
#include "service/pan_tilt.h"
#include "service/zoom_command.h"

static const SdkDefine allSDKdefine[] = {
    {"pan", "", HandleAbsolutePosition_Pan},
    {"tilt", "", HandleAbsolutePosition_Tilt},
    {"zoom", "", HandleAbsolutePosition_Zoom},
    {"panby", "", HandleRelativePosition_Pan},
    {"tiltby", "", HandleRelativePosition_Tilt},
};
static_assert(std::size(allSDKdefine) == 5, "the web interface has exactly five parameters");

static constexpr char kHeader[] = "Content-Type:text/plain\r\n";

static const ParseFailure kNoCameraInfo = {"503 Service Unavailable", "camera information unavailable"};

void DispatchPair(const SdkDefine *table, size_t rows, const char *name, const char *value)
{
    // Form helpers post this pair along with the data; it is not a parameter.
    if (strcmp(name, "_Q_CONTENTTYPE") == 0) return;

    for (size_t i = 0; i < rows; ++i) {
        const SdkDefine &row = table[i];
        if (strcasecmp(row.caName, name) != 0) continue;
        if (row.handler != nullptr) {
            row.handler(value);
        } else {
            olmdebug("___________(%s,%s)___________ \r\n", row.caConfKey, value);
            KoConfSet(row.caConfKey, value);
        }
    }
}

static void WriteFailure(const RequestIo &io, const ParseFailure &failure)
{
    io.print("Status: %s\r\n", failure.status);
    io.print("%s", kHeader);
    io.print("\r\n");
    io.print("%s\r\n", failure.reason);
}

static void DispatchAll(const ParamList *list)
{
    char name[kTextSize];
    char value[kTextSize];
    ParamCursor cursor;
    memset(&cursor, 0, sizeof cursor);
    while (ParamListNext(list, &cursor)) {
        // A pair that does not fit the fixed texts is skipped whole: a
        // shortened number would command a different move.
        if (CopyText(name, cursor.name, cursor.nameLen) && CopyText(value, cursor.value, cursor.valueLen))
            DispatchPair(allSDKdefine, std::size(allSDKdefine), name, value);
        free(cursor.name);
        free(cursor.value);
    }
}

void ServeRequest(const RequestIo &io)
{
    ParseFailure failure = {nullptr, nullptr};
    ParamList *list = ParamListParse(io.source, &failure);
    if (list == nullptr) {
        WriteFailure(io, failure);
        return;
    }

    bool report = ParamListCount(list) == 0;
    if (report) StopZoom();
    if (report && g_CameraInfo == nullptr) {
        WriteFailure(io, kNoCameraInfo);
    } else {
        io.print("%s", kHeader);
        io.print("\r\n");
        if (report)
            WritePositionReport(io.print, g_CameraInfo);
        else
            DispatchAll(list);
        io.print("OK\r\n");
    }
    ParamListFree(list);
}
