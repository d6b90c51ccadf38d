#include "tests/support/recording_platform.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/camera_conf.h"
#include "platform/olm_debug.h"
#include "service/stop_request.h"

PlatformRecord g_platformRecord;
CameraInfo *g_CameraInfo = nullptr;
mqd_t g_mq_fd = static_cast<mqd_t>(-1);

void ResetPlatform(CameraInfo *info)
{
    g_platformRecord = PlatformRecord{};
    g_platformRecord.liveRecord = info;
    g_CameraInfo = info;
    g_stopRequested = 0;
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

int refreshCameraInfo(void)
{
    ++g_platformRecord.refreshes;
    g_CameraInfo = g_platformRecord.liveRecord;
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

int OpenZoomQueue(void)
{
    g_mq_fd = 3;
    return 0;
}

int SendZoomMessage(const LensZoomMsg *msg)
{
    PlatformRecord &r = g_platformRecord;
    ++r.zoomSendAttempts;
    if (r.zoomSendsFull > 0) {
        --r.zoomSendsFull;
        if (r.stopWhileFull) g_stopRequested = 1;
        errno = ETIMEDOUT;
        return -1;
    }
    std::array<unsigned char, 12> bytes;
    static_assert(sizeof bytes == sizeof *msg);
    memcpy(bytes.data(), msg, sizeof *msg);
    r.zoomMessageBytes.push_back(bytes);
    r.zoomMessages.push_back(*msg);
    r.events.push_back("zoom " + std::to_string(msg->level));
    return 0;
}

void CloseZoomQueue(void)
{
    g_mq_fd = static_cast<mqd_t>(-1);
}
