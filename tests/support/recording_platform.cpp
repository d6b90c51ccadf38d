/*
 * Implements the platform calls against the shared g_platformRecord. Configuration sets, debug
 * lines and zoom sends each go into their own list and into events, in call order. g_CameraInfo
 * and g_mq_fd track the camera record and the queue handle. ResetPlatform must run before each
 * test because it clears the record, opens the queue and clears g_stopRequested. Queue calls the
 * real platform would refuse end the program through Misused.
 */
#include "tests/support/recording_platform.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/camera_conf.h"
#include "platform/olm_debug.h"
#include "service/stop_request.h"

PlatformRecord g_platformRecord;
CameraInfo *g_CameraInfo = nullptr;
mqd_t g_mq_fd = static_cast<mqd_t>(-1);

// The handle an open queue has here; any descriptor number would do.
static constexpr mqd_t kOpenQueue = 3;

// A call the real platform would refuse, or a record that would come out
// other than it went in: the test stops here, saying which.
[[noreturn]] static void Misused(const char *what)
{
    fprintf(stderr, "recording platform misused: %s\n", what);
    abort();
}

void ResetPlatform(CameraInfo *info)
{
    g_platformRecord = PlatformRecord{};
    g_platformRecord.liveRecord = info;
    g_CameraInfo = info;
    g_mq_fd = kOpenQueue;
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
    // This succeeds only when ResetPlatform was given a non-null record.
    return g_CameraInfo != nullptr ? 0 : -1;
}

int refreshCameraInfo(void)
{
    ++g_platformRecord.refreshes;
    // Rereads liveRecord, so a test that swaps or nulls it sees the change at the next refresh;
    // null gives -1.
    g_CameraInfo = g_platformRecord.liveRecord;
    return g_CameraInfo != nullptr ? 0 : -1;
}

// Whole, however long: the real debug output cuts nothing either.
void olmdebug(const char *format, ...)
{
    va_list args, again;
    va_start(args, format);
    va_copy(again, args);
    // The first pass only measures, without the terminator. The second pass uses the copy because
    // the first pass consumed args, and size + 1 counts the terminator the string already holds.
    int len = vsnprintf(nullptr, 0, format, args);
    va_end(args);
    if (len < 0) Misused("olmdebug: a format the C library cannot print");
    std::string line(static_cast<size_t>(len), '\0');
    vsnprintf(line.data(), line.size() + 1, format, again);
    va_end(again);
    g_platformRecord.debugLines.push_back(line);
    g_platformRecord.events.push_back("debug " + line);
}

int OpenZoomQueue(void)
{
    if (g_mq_fd != static_cast<mqd_t>(-1)) Misused("OpenZoomQueue while the queue is open: the first handle would leak");
    g_mq_fd = kOpenQueue;
    return 0;
}

int SendZoomMessage(const LensZoomMsg *msg)
{
    if (g_mq_fd == static_cast<mqd_t>(-1))
        Misused("SendZoomMessage with no open zoom queue (never opened, or closed): the real send fails with EBADF "
                "and nothing reaches the camera");
    PlatformRecord &r = g_platformRecord;
    ++r.zoomSendAttempts;
    // Example: with zoomSendsFull 2, the first two sends fail with ETIMEDOUT and the third is
    // recorded, so zoomSendAttempts reaches 3.
    if (r.zoomSendsFull > 0) {
        --r.zoomSendsFull;
        if (r.stopWhileFull) g_stopRequested = 1;
        errno = ETIMEDOUT;
        return -1;
    }
    // Keeps the raw bytes so tests can check layout; the static_assert ties the 12 to the message
    // size.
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
    // Back to -1, so a later send is refused and a reopen is allowed.
    g_mq_fd = static_cast<mqd_t>(-1);
}
