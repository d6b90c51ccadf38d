/*
 * Works on the POSIX message queue kZoomQueue from the test side: draining it, a timed take, its
 * count, attributes, owner and permission bits, and making it as this process or as another
 * account. Steps that change identity or namespaces run in a forked child that reports by exit
 * status or pipe, so the test process keeps its own uid and namespaces. zoom_message and
 * zoom_level_of encode and decode the 12-byte message.
 */
#include "zoom_queue.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <grp.h>
#include <mqueue.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

std::vector<QueueMessage> zoom_queue_take()
{
    std::vector<QueueMessage> messages;
    // O_NONBLOCK makes mq_receive fail once the queue is empty, which ends the loop; messages come
    // highest priority first, and oldest first within a priority.
    mqd_t q = mq_open(kZoomQueue, O_RDONLY | O_NONBLOCK);
    if (q == static_cast<mqd_t>(-1))
        return messages;
    char buf[8192]; // at least the queue's message size, whatever the handler chose
    for (;;) {
        unsigned priority = 0;
        ssize_t n = mq_receive(q, buf, sizeof buf, &priority);
        if (n < 0)
            break;
        messages.push_back({std::string(buf, static_cast<size_t>(n)), priority});
    }
    mq_close(q);
    return messages;
}

std::optional<QueueMessage> zoom_queue_take_one(const Deadline& deadline)
{
    mqd_t q = mq_open(kZoomQueue, O_RDONLY);
    if (q == static_cast<mqd_t>(-1))
        return std::nullopt;
    // The queue's timeout is an instant on the real-time clock.
    const long ms = ms_until(deadline);
    timespec until{};
    clock_gettime(CLOCK_REALTIME, &until);
    // Example: 2500 ms adds 2 s and 500000000 ns; if the clock read 700000000 ns, that makes
    // 1200000000, which is carried below into one more second.
    until.tv_sec += ms / 1000;
    until.tv_nsec += ms % 1000 * 1000000L;
    if (until.tv_nsec >= 1000000000L) {
        until.tv_nsec -= 1000000000L;
        ++until.tv_sec;
    }
    char buf[8192];
    unsigned priority = 0;
    ssize_t n = mq_timedreceive(q, buf, sizeof buf, &priority, &until);
    mq_close(q);
    if (n < 0)
        return std::nullopt;
    return QueueMessage{std::string(buf, static_cast<size_t>(n)), priority};
}

long zoom_queue_count()
{
    mqd_t q = mq_open(kZoomQueue, O_RDONLY | O_NONBLOCK);
    if (q == static_cast<mqd_t>(-1))
        return -1;
    mq_attr attr{};
    long n = mq_getattr(q, &attr) == 0 ? attr.mq_curmsgs : -1;
    mq_close(q);
    return n;
}

std::optional<unsigned> zoom_queue_mode(const std::string& mount_point)
{
    const std::string file = mount_point + kZoomQueue;
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0)
        return std::nullopt;
    // The mount stays in a child's private mount namespace; a mqueue mount
    // shows the queues of the mounting process's IPC namespace, ours.
    pid_t child = fork();
    if (child == 0) {
        struct stat st {};
        // Making / recursively private keeps the mqueue mount from propagating out of the child's
        // new mount namespace.
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("mqueue", mount_point.c_str(), "mqueue", 0, nullptr) != 0 || stat(file.c_str(), &st) != 0)
            _exit(1);
        // 07777 keeps the permission bits along with setuid, setgid and sticky, and drops the file
        // type.
        unsigned mode = st.st_mode & 07777;
        _exit(write(pipe_fds[1], &mode, sizeof mode) == sizeof mode ? 0 : 1);
    }
    // With the parent's write end closed, a child that exits without writing makes read see
    // end-of-file, so got stays false.
    close(pipe_fds[1]);
    unsigned mode = 0;
    bool got = child > 0 && read(pipe_fds[0], &mode, sizeof mode) == sizeof mode;
    close(pipe_fds[0]);
    int status = 0;
    if (child > 0)
        waitpid(child, &status, 0);
    return got ? std::optional<unsigned>(mode) : std::nullopt;
}

bool zoom_queue_attributes(long& max_messages, long& message_size)
{
    mqd_t q = mq_open(kZoomQueue, O_RDONLY | O_NONBLOCK);
    if (q == static_cast<mqd_t>(-1))
        return false;
    mq_attr attr{};
    bool ok = mq_getattr(q, &attr) == 0;
    mq_close(q);
    // Both outputs are written even when mq_getattr fails, and are then zero from the zeroed attr.
    max_messages = attr.mq_maxmsg;
    message_size = attr.mq_msgsize;
    return ok;
}

void zoom_queue_remove() { mq_unlink(kZoomQueue); }

bool zoom_queue_create()
{
    // As the camera's zoom process makes it: the queue's facts are the platform's.
    mq_attr attr{};
    attr.mq_maxmsg = kZoomQueueDepth;
    attr.mq_msgsize = sizeof(LensZoomMsg);
    // O_EXCL makes this fail when the queue already exists; the mode is still reduced by the
    // umask.
    mqd_t q = mq_open(kZoomQueue, O_RDWR | O_CREAT | O_EXCL, kZoomQueueMode, &attr);
    if (q == static_cast<mqd_t>(-1))
        return false;
    mq_close(q);
    return true;
}

bool zoom_queue_create_as(uid_t uid, gid_t gid, mode_t mode)
{
    pid_t child = fork();
    if (child == 0) {
        // Groups are changed before the uid, since once it is an unprivileged uid the process can
        // no longer change them.
        if (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 || setresuid(uid, uid, uid) != 0)
            _exit(2);
        umask(0);
        mq_attr attr{};
        attr.mq_maxmsg = kZoomQueueDepth;
        attr.mq_msgsize = sizeof(LensZoomMsg);
        _exit(mq_open(kZoomQueue, O_RDWR | O_CREAT | O_EXCL, mode, &attr) == static_cast<mqd_t>(-1) ? 1 : 0);
    }
    int status = 0;
    return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::optional<uid_t> zoom_queue_owner()
{
    mqd_t q = mq_open(kZoomQueue, O_RDONLY | O_NONBLOCK);
    if (q == static_cast<mqd_t>(-1))
        return std::nullopt;
    struct stat st {};
    // On Linux a message queue descriptor is a file descriptor, so fstat gives its owner.
    bool ok = fstat(q, &st) == 0;
    mq_close(q);
    return ok ? std::optional<uid_t>(st.st_uid) : std::nullopt;
}

std::optional<bool> zoom_queue_exists_in_namespace_of(pid_t pid)
{
    std::string ns = "/proc/" + std::to_string(pid) + "/ns/ipc";
    pid_t child = fork();
    if (child == 0) {
        int fd = open(ns.c_str(), O_RDONLY | O_CLOEXEC);
        // Exit code 2 means the namespace could not be entered and maps to nullopt; 1 means no
        // queue, 0 a queue.
        if (fd < 0 || setns(fd, CLONE_NEWIPC) != 0)
            _exit(2);
        _exit(mq_open(kZoomQueue, O_RDONLY) == static_cast<mqd_t>(-1) ? 1 : 0);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) > 1)
        return std::nullopt;
    return WEXITSTATUS(status) == 0;
}

std::string zoom_message(int32_t level)
{
    std::string m(12, '\0');
    m[1] = static_cast<char>(0x95);
    uint32_t v = static_cast<uint32_t>(level);
    // Level 10 gives bytes 4 to 7 of 0a 00 00 00; -1 gives ff ff ff ff.
    for (int i = 0; i < 4; ++i)
        m[4 + i] = static_cast<char>(v >> (8 * i));
    return m;
}

int32_t zoom_level_of(const std::string& message)
{
    uint32_t v = 0;
    // Bytes are taken from 7 down to 4, so byte 4 ends up lowest; a message under 8 bytes gives 0.
    for (int i = 3; i >= 0 && message.size() >= 8; --i)
        v = v << 8 | static_cast<uint8_t>(message[4 + i]);
    return static_cast<int32_t>(v);
}
