/* Stands in for the camera processes while the handler is measured: keeps a
 * camera-information record in POSIX shared memory, and drains the
 * configuration socket and the zoom queue so that no send ever fails or
 * waits. Without these, the report and the tilt fail at once, which would
 * flatter the handler.
 *
 *   bench-camera-stub SHM_NAME SOCKET_PATH MAX_SECONDS
 *
 * Runs until SIGTERM/SIGINT or MAX_SECONDS, then prints how many datagrams
 * and zoom messages it took and removes the record and the socket. The zoom
 * queue is the handler's to create (it may run as another user, who then
 * owns it); the stand-in reads it once it is there.
 *
 * One thread per source, each blocked in its receive call: one system call
 * and one wake-up per message, the least a real receiver could cost. */
#include <errno.h>
#include <fcntl.h>
#include <mqueue.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include "platform/camera_info.h"
#include "platform/zoom_queue.h"

static volatile sig_atomic_t g_stop;
static time_t g_deadline;

struct Drain {
    int sock;
    mqd_t mq;
    long count;
};

static void OnStop(int sig)
{
    (void)sig;
    g_stop = 1;
}

static void PutLe32(unsigned char *at, int32_t v)
{
    uint32_t u = (uint32_t)v;
    for (int i = 0; i < 4; ++i) at[i] = (unsigned char)(u >> (8 * i));
}

/* pan 16000, tilt 3100, zoom 10: the report reads pan=90010 tilt=-45000 zoom=100. */
static int MakeRecord(const char *name)
{
    int fd = shm_open(name, O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || ftruncate(fd, sizeof(CameraInfo)) != 0) return -1;
    unsigned char *rec = mmap(NULL, sizeof(CameraInfo), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (rec == MAP_FAILED) return -1;
    memset(rec, 0, sizeof(CameraInfo));
    PutLe32(rec + offsetof(CameraInfo, panPos), 16000);
    PutLe32(rec + offsetof(CameraInfo, tiltPos), 3100);
    PutLe32(rec + offsetof(CameraInfo, zoomPos), 10);
    return 0;
}

static int Running(void)
{
    return !g_stop && time(NULL) < g_deadline;
}

/* Receive calls time out every second so that the stop is seen. */
static void *DrainSocket(void *arg)
{
    struct Drain *d = arg;
    char buf[4096];
    while (Running())
        if (recv(d->sock, buf, sizeof buf, 0) >= 0) ++d->count;
    return NULL;
}

static void *DrainQueue(void *arg)
{
    struct Drain *d = arg;
    char buf[sizeof(LensZoomMsg)];
    while (Running() && d->mq == (mqd_t)-1) {
        d->mq = mq_open(ZOOM_QUEUE_NAME, O_RDONLY);
        if (d->mq == (mqd_t)-1) usleep(100 * 1000);
    }
    while (Running()) {
        struct timespec until;
        clock_gettime(CLOCK_REALTIME, &until);
        until.tv_sec += 1;
        if (mq_timedreceive(d->mq, buf, sizeof buf, NULL, &until) >= 0) ++d->count;
    }
    return NULL;
}

static int BindSocket(const char *path)
{
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    if (strlen(path) >= sizeof addr.sun_path) return -1;
    strcpy(addr.sun_path, path);
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    struct timeval tv = {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    unlink(path);
    if (bind(fd, (struct sockaddr *)&addr, sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int main(int argc, char **argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: %s SHM_NAME SOCKET_PATH MAX_SECONDS\n", argv[0]);
        return 2;
    }
    const char *shmName = argv[1];
    const char *sockPath = argv[2];
    g_deadline = time(NULL) + strtol(argv[3], NULL, 10);

    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = OnStop;
    sigaction(SIGTERM, &sa, NULL);
    sigaction(SIGINT, &sa, NULL);

    if (MakeRecord(shmName) != 0) {
        perror("camera-stub: record");
        return 1;
    }
    int sock = BindSocket(sockPath);
    if (sock < 0) {
        perror("camera-stub: socket");
        shm_unlink(shmName);
        return 1;
    }
    struct Drain datagrams = {sock, (mqd_t)-1, 0}, zooms = {sock, (mqd_t)-1, 0};
    pthread_t sockThread, queueThread;
    pthread_create(&sockThread, NULL, DrainSocket, &datagrams);
    pthread_create(&queueThread, NULL, DrainQueue, &zooms);
    pthread_join(sockThread, NULL);
    pthread_join(queueThread, NULL);

    printf("datagrams=%ld zoom_messages=%ld\n", datagrams.count, zooms.count);
    close(sock);
    unlink(sockPath);
    shm_unlink(shmName);
    if (zooms.mq != (mqd_t)-1) mq_close(zooms.mq);
    return 0;
}
