/*
 * Plays the camera for handler tests: a datagram socket whose messages a background reader
 * collects, and a shared-memory record the handler reads. fake_camera_start binds the socket,
 * opens the control pipe and starts reader_loop. The reader and fake_camera_take both empty the
 * socket into cam.datagrams under cam.lock, so take returns all datagrams in arrival order.
 * Pausing leaves datagrams queued in the socket, and the pipe wakes the reader to resume or stop.
 * fake_camera_stop joins the reader, closes every descriptor, and unlinks the socket path and the
 * record.
 */
#include "fake_camera.h"

#include "platform/camera_info.h"

#include <atomic>
#include <utility>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

// The record as the camera keeps it, laid out by its one definition.
constexpr size_t kRecordSize = sizeof(CameraInfo);

// Keeps record names unique within one process; for example, pid 4321's second camera gets
// "/ptz-test-4321-2".
static std::atomic<int> g_record_serial{0};

// Reads every datagram queued right now, unless paused; the caller holds cam.lock.
static void drain_locked(FakeCamera& cam)
{
    if (cam.paused)
        return;
    // On a datagram socket, recv discards whatever does not fit, so this buffer caps the size of a
    // collected datagram.
    char buf[65536];
    for (;;) {
        ssize_t n = recv(cam.conf_fd, buf, sizeof buf, MSG_DONTWAIT);
        // With MSG_DONTWAIT an empty queue gives -1, which ends the drain rather than blocking
        // with the lock held.
        if (n < 0)
            return;
        cam.datagrams.emplace_back(buf, static_cast<size_t>(n));
    }
}

static void reader_loop(FakeCamera* cam)
{
    for (;;) {
        // While paused only the control pipe is watched, so the loop sleeps.
        pollfd fds[2] = {{cam->control_pipe[0], POLLIN, 0}, {cam->paused ? -1 : cam->conf_fd, POLLIN, 0}};
        // A failed poll, such as one interrupted by a signal, simply rebuilds fds and waits again.
        if (poll(fds, 2, -1) < 0)
            continue;
        if (fds[0].revents) {
            char c = 0;
            // A failed read or 's' ends the thread; any other byte loops back, rebuilding fds with
            // the current paused flag.
            if (read(cam->control_pipe[0], &c, 1) != 1 || c == 's')
                return;
        }
        std::lock_guard<std::mutex> hold(cam->lock);
        drain_locked(*cam);
    }
}

static bool tell_reader(FakeCamera& cam, char c) { return write(cam.control_pipe[1], &c, 1) == 1; }

bool fake_camera_start(FakeCamera& cam, const std::string& socket_path)
{
    cam.shm_name = "/ptz-test-" + std::to_string(getpid()) + "-" + std::to_string(++g_record_serial);
    cam.conf_socket = socket_path;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path must leave room for the terminating NUL, which addr{} already zeroed.
    if (socket_path.size() >= sizeof addr.sun_path)
        return false;
    socket_path.copy(addr.sun_path, socket_path.size());
    cam.conf_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (cam.conf_fd < 0 || bind(cam.conf_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        return false;
    if (pipe2(cam.control_pipe, O_CLOEXEC) != 0)
        return false;
    cam.reader = std::thread(reader_loop, &cam);
    return true;
}

bool fake_camera_set_record(FakeCamera& cam, int32_t pan_pos, int32_t tilt_pos, int32_t zoom_pos)
{
    if (!cam.record) {
        // O_EXCL refuses a leftover object, so each record is freshly made;
        // fake_camera_remove_record unlinks the name so the next call can create it again.
        int fd = shm_open(cam.shm_name.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
        if (fd < 0)
            return false;
        void* map = MAP_FAILED;
        if (ftruncate(fd, kRecordSize) == 0)
            map = mmap(nullptr, kRecordSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        close(fd);
        if (map == MAP_FAILED)
            return false;
        cam.record = map;
    }
    auto* info = static_cast<CameraInfo*>(cam.record);
    info->panPos = pan_pos;
    info->tiltPos = tilt_pos;
    info->zoomPos = zoom_pos;
    return true;
}

std::vector<std::string> fake_camera_take(FakeCamera& cam)
{
    std::lock_guard<std::mutex> hold(cam.lock);
    // After stop, conf_fd is -1, and take hands back only what was already collected.
    if (cam.conf_fd >= 0)
        drain_locked(cam);
    return std::exchange(cam.datagrams, {});
}

void fake_camera_pause(FakeCamera& cam)
{
    std::lock_guard<std::mutex> hold(cam.lock);
    cam.paused = true;
}

void fake_camera_resume(FakeCamera& cam)
{
    {
        std::lock_guard<std::mutex> hold(cam.lock);
        cam.paused = false;
    }
    // Wakes a reader that is polling only the pipe, so it starts watching conf_fd again.
    tell_reader(cam, 'r');
}

void fake_camera_stop(FakeCamera& cam)
{
    if (cam.reader.joinable()) {
        // If the wake byte cannot be written, joining could block forever, so the thread is
        // detached instead.
        if (tell_reader(cam, 's'))
            cam.reader.join();
        else
            cam.reader.detach();
    }
    for (int* fd : {&cam.conf_fd, &cam.control_pipe[0], &cam.control_pipe[1]}) {
        if (*fd >= 0)
            close(*fd);
        *fd = -1;
    }
    if (!cam.conf_socket.empty())
        unlink(cam.conf_socket.c_str());
    fake_camera_remove_record(cam);
}

void fake_camera_remove_record(FakeCamera& cam)
{
    if (cam.record) {
        munmap(cam.record, kRecordSize);
        cam.record = nullptr;
    }
    if (!cam.shm_name.empty())
        shm_unlink(cam.shm_name.c_str());
}

std::vector<std::string> fake_camera_env(const FakeCamera& cam)
{
    return {"CAMERA_INFO_SHM=" + cam.shm_name, "CAMERA_CONF_SOCKET=" + cam.conf_socket};
}
