// Every wait of the C++ tests ends at a limit that scales with the machine:
// the step's base limit (what the step may take on an idle machine, for the
// slowest handler we run: an emulated or sanitized one) times this
// machine's time scale now. A wait that runs out names its step and limit.
// stack/stack.py holds the same rule for the Python and shell tests.
#pragma once

#include "deadline_io.h"

#include <chrono>
#include <string>

// Base limits the process-level tests share.
// A single handler run (a CGI request, a FastCGI answer).
constexpr std::chrono::milliseconds kRunTimeout{20000};
// A handler told to stop (SIGTERM, SIGUSR1) ending. It notices at once, the
// signal interrupting any wait; the bound only tells "ends" from "waits for
// ever", and leaves room for a sanitizer's check at exit.
constexpr std::chrono::milliseconds kStopTimeout{5000};

// How much slower than an idle machine this one is now: PTZ_TIME_SCALE when
// set (a number, at least 1), else the load per processor this process may
// run on, between 1 and PTZ_TIME_SCALE_MAX. Read once per process.
double time_scale();

// `base` times the time scale from now, for `step`.
Deadline deadline_for(std::string step, std::chrono::milliseconds base);
