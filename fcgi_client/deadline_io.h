// Reads and writes that end at a deadline, so that nothing driving a
// responder can hang on one that stopped answering. A deadline names what is
// waited for, so that the message when it passes says which step it was.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

using Clock = std::chrono::steady_clock;

struct Deadline {
    Clock::time_point at;
    std::string step;                // what is waited for, e.g. "the handler's answer"
    std::chrono::milliseconds limit; // how long it was given
    std::string note;                // how the limit came about, for the message; may be empty

    bool passed() const { return Clock::now() >= at; }

    // "<step>: not done within <limit> s (<note>)".
    std::string missed() const;

    // missed() once passed, else `otherwise`: for a wait that may also fail
    // for another reason.
    std::string failed(const std::string& otherwise) const { return passed() ? missed() : otherwise; }
};

// `limit` from now, as it is.
Deadline deadline_in(std::chrono::milliseconds limit, std::string step);

// Milliseconds until `deadline`, never negative; suitable for poll().
int ms_until(const Deadline& deadline);

// Writes all of `data`. False on error or when the deadline passes first.
bool write_all(int fd, std::string_view data, const Deadline& deadline);

// Appends what one read returns to `out`. Returns the byte count, 0 at end of
// file, -1 on error or when the deadline passes before any byte arrives.
long read_some(int fd, std::string& out, const Deadline& deadline);

// Appends whatever is readable right now without waiting; true at end of file.
bool read_available(int fd, std::string& out);

void set_nonblocking(int fd);
void close_fd(int& fd);
