// What every process serving the service shares about the head's moves, in
// the run folder: a lock that orders the moves of all of them with the
// timer's stop, when the last command went out per axis, the deadline of a
// continuous move, and the last look at the record that tells whether the
// head moves.
#pragma once

#include <cstdint>

// How long after a command the head counts as moving even if the record
// has not changed yet: the camera takes a moment to start.
inline constexpr int64_t kStartGraceNs = 400LL * 1000 * 1000;
// Two looks at the record at least this far apart tell whether it changes:
// the camera updates it every 20 ms while something moves.
inline constexpr int64_t kSampleGapNs = 60LL * 1000 * 1000;
// A look older than this says nothing about now.
inline constexpr int64_t kSampleMaxAgeNs = 1000LL * 1000 * 1000;

struct MoveShared {
    uint32_t magic;
    uint32_t version;
    int64_t timerDeadlineNs; // CLOCK_MONOTONIC; 0: no continuous move to stop
    int64_t panTiltSentNs;   // the last pan/tilt command
    int64_t zoomSentNs;      // the last zoom command
};

// Held from LockMoves to UnlockMoves; the state is written back then.
struct MoveLock {
    int fd;
    MoveShared state;
};

int64_t MonotonicNs(void);

// False (with a log line) when the run folder cannot be used.
bool LockMoves(MoveLock *lock);
void UnlockMoves(MoveLock *lock);

// Whether pan/tilt and zoom are moving: the record now against the last
// look at it, taken by any process; with no usable look, two looks
// kSampleGapNs apart. Plus a command sent within kStartGraceNs.
struct MoveStatus {
    bool panTilt, zoom;
};
struct RecordCounts;
bool ReadMoveStatus(RecordCounts *now, MoveStatus *status);
