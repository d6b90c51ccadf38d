/*
 * Reads and writes bounded by a Deadline: before each read or write, wait_for polls with the time
 * still left, so a stalled peer ends the call with false or -1 instead of blocking. write_all and
 * read_some work that way. read_available instead polls with a zero timeout and takes only bytes
 * already waiting. close_fd sets the descriptor to -1, so a second call closes nothing.
 */
#include "deadline_io.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <utility>

std::string Deadline::missed() const
{
    char seconds[32];
    // The limit is shown in seconds with one decimal, so 2500 ms reads "2.5".
    snprintf(seconds, sizeof seconds, "%.1f", static_cast<double>(limit.count()) / 1000.0);
    return step + ": not done within " + seconds + " s" + (note.empty() ? "" : " (" + note + ")");
}

Deadline deadline_in(std::chrono::milliseconds limit, std::string step)
{
    return Deadline{Clock::now() + limit, std::move(step), limit, ""};
}

int ms_until(const Deadline& deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline.at - Clock::now());
    // A passed deadline gives 0, never a negative count, which poll() would take as waiting
    // forever.
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

static bool wait_for(int fd, short events, const Deadline& deadline)
{
    // poll() ignores a negative descriptor and would sit out the deadline.
    if (fd < 0)
        return false;
    for (;;) {
        pollfd p{fd, events, 0};
        int n = poll(&p, 1, ms_until(deadline));
        if (n > 0)
            return true;
        // After EINTR the loop polls again with a freshly computed remainder; a timeout or any
        // other error ends the wait.
        if (n == 0 || errno != EINTR)
            return false;
    }
}

bool write_all(int fd, std::string_view data, const Deadline& deadline)
{
    while (!data.empty()) {
        if (!wait_for(fd, POLLOUT, deadline))
            return false;
        ssize_t n = write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            return false;
        }
        // write() may take only part of the data, so the view is advanced and the rest goes after
        // another POLLOUT wait.
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

long read_some(int fd, std::string& out, const Deadline& deadline)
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
        // Nothing readable now, or a poll error, gives false; only end of file gives true.
        if (poll(&p, 1, 0) <= 0)
            return false;
        ssize_t n = read(fd, buf, sizeof buf);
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
    fd = -1;
}
