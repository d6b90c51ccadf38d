// The end of a continuous move's time. Neither a thread nor an alarm in
// the request path can do it: a CGI process ends with its request, and a
// FastCGI process is in the next request or waiting for one. So a small
// process of its own, the same program started again with
// PTZ_ONVIF_TIMER=1, looks at the shared deadline every kTimerTickNs and
// halts the head there; every move, and Stop, clears the deadline. At most
// one lives at a time (it holds a lock while it does), and it ends with
// the move it waits for.
#pragma once

#include <cstdint>

#include "onvif/move_state.h"

inline constexpr int64_t kTimerTickNs = 20LL * 1000 * 1000;
// The longest a continuous move may ask for, and the longest a timer lives.
inline constexpr int64_t kMaxMoveTimeoutNs = 60LL * 1000 * 1000 * 1000;
inline constexpr int64_t kMinMoveTimeoutNs = 100LL * 1000 * 1000;
// Without a Timeout: the configuration's default (DefaultPTZTimeout).
inline constexpr int64_t kDefaultMoveTimeoutNs = 5LL * 1000 * 1000 * 1000;

// Called under the moves' lock: the head is to halt at `deadlineNs`.
// Starts the timer process when none is alive. False when it cannot be
// started (the move is then halted at once by the caller).
bool ArmMoveTimer(MoveLock *lock, int64_t deadlineNs);

// What the environment variable that marks the timer process is called.
inline constexpr char kTimerMark[] = "PTZ_ONVIF_TIMER";

// Keeps a copy of the start-up environment: the timer is started with it
// (under FastCGI the environment is the request's by then). Call first.
void KeepStartEnvironment(char **environment);

// The timer process's life; its exit status.
int RunMoveTimer(void);
