#include "onvif/move_timer.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "onvif/log_line.h"
#include "onvif/ptz_camera.h"
#include "onvif/run_files.h"

// The timer's lock travels across the exec on this descriptor.
static constexpr int kTimerLockFd = 3;
static constexpr size_t kMaxEnvironment = 256;

static char *g_startEnvironment[kMaxEnvironment + 2];

void KeepStartEnvironment(char **environment)
{
    static char mark[sizeof kTimerMark + 2];
    memcpy(mark, kTimerMark, sizeof kTimerMark - 1);
    memcpy(mark + sizeof kTimerMark - 1, "=1", 3);
    size_t n = 0;
    for (; environment != nullptr && environment[n] != nullptr && n < kMaxEnvironment; ++n)
        g_startEnvironment[n] = environment[n];
    g_startEnvironment[n++] = mark;
    g_startEnvironment[n] = nullptr;
}

// In the grandchild: nothing of the web server's (its request's socket,
// the listening socket, the answer's pipe) stays open in the timer, and
// the lock comes along on kTimerLockFd.
[[noreturn]] static void BecomeTimer(int lockFd)
{
    setsid();
    if (lockFd != kTimerLockFd) {
        dup2(lockFd, kTimerLockFd);
    } else {
        int flags = fcntl(lockFd, F_GETFD);
        fcntl(lockFd, F_SETFD, flags & ~FD_CLOEXEC);
    }
    int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
        dup2(null, STDIN_FILENO);
        dup2(null, STDOUT_FILENO);
        // A log file stays the timer's log; a pipe is somebody waiting for
        // its end (a CGI program's error stream, read to its end by some
        // web servers), which must not wait for the timer.
        struct stat st;
        if (fstat(STDERR_FILENO, &st) != 0 || S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))
            dup2(null, STDERR_FILENO);
    }
    close_range(kTimerLockFd + 1, ~0U, 0);
    char self[] = "ptz-onvif-timer";
    char *argv[] = {self, nullptr};
    execve("/proc/self/exe", argv, g_startEnvironment);
    LogLine("cannot start the move timer: ", strerror(errno));
    _exit(1);
}

bool ArmMoveTimer(MoveLock *lock, int64_t deadlineNs)
{
    lock->state.timerDeadlineNs = deadlineNs;
    int lockFd = OpenRunFile("timer");
    if (lockFd < 0) return false;
    if (flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
        close(lockFd); // a timer is alive and finds the new deadline
        return errno == EWOULDBLOCK;
    }
    // Two forks: the timer is nobody's child here, and no request waits
    // for it; the first child is waited for at once.
    pid_t child = fork();
    if (child == 0) {
        if (fork() == 0) BecomeTimer(lockFd);
        _exit(0);
    }
    close(lockFd); // the timer holds the lock through its copy
    if (child < 0) {
        LogLine("cannot start the move timer: ", strerror(errno));
        return false;
    }
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    return true;
}

int RunMoveTimer(void)
{
    int64_t endOfLife = MonotonicNs() + kMaxMoveTimeoutNs + kSampleMaxAgeNs;
    for (;;) {
        struct timespec tick = {0, static_cast<long>(kTimerTickNs)};
        nanosleep(&tick, nullptr);
        MoveLock lock;
        if (!LockMoves(&lock)) return 1;
        int64_t deadline = lock.state.timerDeadlineNs;
        int64_t now = MonotonicNs();
        bool done = deadline == 0 || now >= deadline || now >= endOfLife;
        if (deadline != 0 && done) {
            RecordCounts counts;
            if (ReadRecord(&counts)) HaltPanTilt(counts);
            StopZoom();
            lock.state.timerDeadlineNs = 0;
            lock.state.panTiltSentNs = now;
            lock.state.zoomSentNs = now;
        }
        // The timer's lock goes before the moves' lock: a move that comes
        // next finds no timer and starts one.
        if (done) close(kTimerLockFd);
        UnlockMoves(&lock);
        if (done) return 0;
    }
}
