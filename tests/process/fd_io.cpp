/*
 * Bounds every read and write by a deadline. Each call first waits in poll() for the descriptor to
 * become ready, using the milliseconds still left, and retries on EINTR or EAGAIN, so a stalled
 * peer costs at most the deadline. read_available only drains what is already there, using a zero
 * timeout.
 */
#include "fd_io.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

Deadline deadline_after(std::chrono::milliseconds span) { return Clock::now() + span; }

int ms_until(Deadline deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // Clamped to 0 because poll() treats a negative timeout as waiting for ever.
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

static bool wait_for(int fd, short events, Deadline deadline)
{
    // poll() ignores a negative descriptor and would sit out the deadline.
    if (fd < 0)
        return false;
    for (;;) {
        pollfd p{fd, events, 0};
        int n = poll(&p, 1, ms_until(deadline));
        if (n > 0)
            return true;
        // 0 means the deadline passed. On EINTR the loop polls again with the time recomputed.
        if (n == 0 || errno != EINTR)
            return false;
    }
}

bool write_all(int fd, std::string_view data, Deadline deadline)
{
    while (!data.empty()) {
        if (!wait_for(fd, POLLOUT, deadline))
            return false;
        ssize_t n = write(fd, data.data(), data.size());
        if (n < 0) {
            // EAGAIN can still occur on a non-blocking descriptor after poll() reported it
            // writable, so the loop waits again.
            if (errno == EINTR || errno == EAGAIN)
                continue;
            return false;
        }
        // A partial write drops only the bytes written; the loop sends the rest.
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

long read_some(int fd, std::string& out, Deadline deadline)
{
    char buf[65536];
    for (;;) {
        if (!wait_for(fd, POLLIN, deadline))
            return -1;
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n > 0)
            out.append(buf, static_cast<size_t>(n));
        return n;
    }
}

bool read_available(int fd, std::string& out)
{
    char buf[65536];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 0) <= 0)
            return false;
        ssize_t n = read(fd, buf, sizeof buf);
        // End of file returns true. Any error other than EINTR or EAGAIN also returns true, so the
        // caller closes the descriptor; those two return false.
        if (n == 0)
            return true;
        if (n < 0)
            return errno != EINTR && errno != EAGAIN;
        out.append(buf, static_cast<size_t>(n));
    }
}

void set_nonblocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

void close_fd(int& fd)
{
    if (fd >= 0)
        close(fd);
    // Leaves -1 behind, so a second call on the same variable does nothing.
    fd = -1;
}
