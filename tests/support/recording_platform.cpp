#include "tests/support/recording_platform.h"

#include <cstdarg>
#include <cstdio>

#include "platform/camera_conf.h"
#include "platform/olm_debug.h"
#include "service/zoom_queue.h"

PlatformRecord g_platformRecord;
CameraInfo *g_CameraInfo = nullptr;

void ResetPlatform(CameraInfo *info)
{
    g_platformRecord = PlatformRecord{};
    g_CameraInfo = info;
}

int KoConfSet(const char *key, const char *value)
{
    g_platformRecord.confCalls.push_back({key, value});
    g_platformRecord.events.push_back(std::string("conf ") + key + "=" + value);
    return 0;
}

int attachCameraInfo(void)
{
    return g_CameraInfo != nullptr ? 0 : -1;
}

void olmdebug(const char *format, ...)
{
    char line[512];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof line, format, args);
    va_end(args);
    g_platformRecord.debugLines.push_back(line);
    g_platformRecord.events.push_back(std::string("debug ") + line);
}

void SendZoomMessage(const LensZoomMsg &msg)
{
    g_platformRecord.zoomMessages.push_back(msg);
    g_platformRecord.events.push_back("zoom " + std::to_string(msg.level));
}
