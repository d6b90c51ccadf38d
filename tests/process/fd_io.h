// Deadline-bounded reads and writes, so that no process test can hang on a
// handler that stopped answering.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

// How long a single handler run may take; generous for an emulated handler.
constexpr std::chrono::milliseconds kRunTimeout{20000};

// How long a handler told to stop (SIGTERM, SIGUSR1) may take to end. It
// notices at once, the signal interrupting any wait; the bound only has to
// tell "ends" from "waits for ever", and leaves room for a loaded machine
// and a sanitizer's check at exit, which can take seconds there.
constexpr std::chrono::milliseconds kStopTimeout{5000};

Deadline deadline_after(std::chrono::milliseconds span);

// Milliseconds until `deadline`, never negative; suitable for poll().
int ms_until(Deadline deadline);

// Writes all of `data`. False on error or when the deadline passes first.
bool write_all(int fd, std::string_view data, Deadline deadline);

// Appends what one read returns to `out`. Returns the byte count, 0 at end of
// file, -1 on error or when the deadline passes before any byte arrives.
long read_some(int fd, std::string& out, Deadline deadline);

// Appends whatever is readable right now without waiting; true at end of file.
bool read_available(int fd, std::string& out);

void set_nonblocking(int fd);
void close_fd(int& fd);
