/* The floor a plain CGI handler is measured against: a program that makes
 * the handler's camera calls for the benchmark's requests and writes the
 * same answers, with nothing else. Like the handler it maps the camera
 * record and opens the zoom queue at start-up; then, picked by the whole
 * query string (no parsing, no number conversion, fixed texts):
 *   ""                      the two zoom stops, the record read, the report
 *   pan=90000&tilt=-45000   one absolute-move datagram
 *   panby=120&tiltby=-35    one click-to-centre datagram
 *   zoom=100                one zoom message, level 10
 * A method other than GET gets the handler's 405 refusal; any other query
 * gets "OK" alone. The answer goes out in one write. libc only. */
#include <fcntl.h>
#include <mqueue.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include "platform/camera_info.h"
#include "platform/zoom_queue.h"

static const char kHeader[] = "Content-Type:text/plain\r\n\r\n";
static const char kOk[] = "OK\r\n";

static const char *Setting(const char *name, const char *fallback)
{
    const char *value = getenv(name);
    return value != NULL && *value != '\0' ? value : fallback;
}

/* Key, NUL, value: one datagram on a connected socket, as the stand-in sends it. */
static int g_conf = -1;
static void SendSetting(const char *key, const char *value)
{
    if (g_conf < 0) {
        struct sockaddr_un addr;
        memset(&addr, 0, sizeof addr);
        addr.sun_family = AF_UNIX;
        strncpy(addr.sun_path, Setting("CAMERA_CONF_SOCKET", "/run/camera/conf.sock"), sizeof addr.sun_path - 1);
        g_conf = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (connect(g_conf, (struct sockaddr *)&addr, sizeof addr) != 0) return;
    }
    char nul = '\0';
    struct iovec parts[3] = {{(char *)key, strlen(key)}, {&nul, 1}, {(char *)value, strlen(value)}};
    struct msghdr msg;
    memset(&msg, 0, sizeof msg);
    msg.msg_iov = parts;
    msg.msg_iovlen = 3;
    sendmsg(g_conf, &msg, MSG_NOSIGNAL);
}

static char *Number(char *out, int32_t value)
{
    char digits[12];
    int n = 0;
    uint32_t magnitude = value < 0 ? 0u - (uint32_t)value : (uint32_t)value;
    do digits[n++] = (char)('0' + magnitude % 10);
    while ((magnitude /= 10) != 0);
    if (value < 0) *out++ = '-';
    while (n > 0) *out++ = digits[--n];
    return out;
}

static char *Put(char *out, const char *text)
{
    size_t n = strlen(text);
    memcpy(out, text, n);
    return out + n;
}

int main(void)
{
    const CameraInfo *info = NULL;
    int shm = shm_open(Setting("CAMERA_INFO_SHM", "/camera_info"), O_RDONLY | O_CLOEXEC, 0);
    struct stat st;
    if (shm >= 0 && fstat(shm, &st) == 0 && st.st_size >= (off_t)sizeof(CameraInfo)) {
        void *mapped = mmap(NULL, sizeof(CameraInfo), PROT_READ, MAP_SHARED, shm, 0);
        if (mapped != MAP_FAILED) info = mapped;
    }
    struct mq_attr attr;
    memset(&attr, 0, sizeof attr);
    attr.mq_maxmsg = kZoomQueueDepth;
    attr.mq_msgsize = sizeof(LensZoomMsg);
    mqd_t queue = mq_open(ZOOM_QUEUE_NAME, O_RDWR | O_CREAT, kZoomQueueMode, &attr);

    char answer[256];
    char *p = answer;
    const char *method = Setting("REQUEST_METHOD", "");
    const char *query = Setting("QUERY_STRING", "");
    if (strcmp(method, "GET") != 0) {
        p = Put(p, "Status: 405 Method Not Allowed\r\n");
        p = Put(p, kHeader);
        p = Put(p, "method not allowed\r\n");
    } else if (*query == '\0') {
        SendSetting("lens.zoom_in", "0");
        SendSetting("lens.zoom_out", "0");
        p = Put(p, kHeader);
        if (info != NULL && fstat(shm, &st) == 0 && st.st_nlink > 0) {
            /* The handler's conversions, in integers: exact for the
             * benchmark's record. */
            p = Number(Put(p, "pan="), (int32_t)((int64_t)info->panPos * 360000 / 64000 + 10) / 10 * 10);
            p = Number(Put(p, "\r\ntilt=-"), (90010 - info->tiltPos * 1000 / 6199 * 90) / 1000 * 1000);
            p = Number(Put(p, "\r\nzoom="), info->zoomPos * 10);
            p = Put(p, "\r\n");
        }
        p = Put(p, kOk);
    } else {
        if (strcmp(query, "pan=90000&tilt=-45000") == 0) {
            SendSetting("pt.action.move.absolute", "90.000000,45.000000");
        } else if (strcmp(query, "panby=120&tiltby=-35") == 0) {
            SendSetting("pt.click_on_center", "120,-35");
        } else if (strcmp(query, "zoom=100") == 0) {
            LensZoomMsg msg;
            memset(&msg, 0, sizeof msg);
            msg.cmd = kZoomCommand;
            msg.level = 10;
            struct timespec until;
            clock_gettime(CLOCK_REALTIME, &until);
            until.tv_sec += 1;
            mq_timedsend(queue, (const char *)&msg, sizeof msg, kZoomPriority, &until);
        }
        p = Put(p, kHeader);
        p = Put(p, kOk);
    }
    (void)!write(STDOUT_FILENO, answer, (size_t)(p - answer));
    mq_close(queue);
    return 0;
}
