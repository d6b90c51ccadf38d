#include "onvif/move_state.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "onvif/log_line.h"
#include "onvif/ptz_camera.h"
#include "onvif/run_files.h"

static constexpr uint32_t kMoveMagic = 0x6f6e6d76; // "onmv"
static constexpr uint32_t kSampleMagic = 0x6f6e7370;

int64_t MonotonicNs(void)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

// A fixed record at the start of a file; a short or foreign one reads as
// all zeros (no move known).
template <typename T> static void ReadRecordFile(int fd, T *record, uint32_t magic)
{
    memset(record, 0, sizeof *record);
    if (pread(fd, record, sizeof *record, 0) != static_cast<ssize_t>(sizeof *record) || record->magic != magic)
        memset(record, 0, sizeof *record);
    record->magic = magic;
}

template <typename T> static void WriteRecordFile(int fd, const T &record)
{
    (void)!pwrite(fd, &record, sizeof record, 0);
}

bool LockMoves(MoveLock *lock)
{
    lock->fd = OpenRunFile("move");
    if (lock->fd < 0) return false;
    while (flock(lock->fd, LOCK_EX) != 0 && errno == EINTR) {
    }
    ReadRecordFile(lock->fd, &lock->state, kMoveMagic);
    lock->state.version = 1;
    return true;
}

void UnlockMoves(MoveLock *lock)
{
    WriteRecordFile(lock->fd, lock->state);
    close(lock->fd); // and with it the lock
    lock->fd = -1;
}

struct MoveSample {
    uint32_t magic;
    uint32_t moving; // bit 0 pan/tilt, bit 1 zoom, as last found
    int64_t takenNs;
    int32_t counts[3];
};

static uint32_t Changed(const RecordCounts &now, const MoveSample &sample)
{
    return (now.pan != sample.counts[0] || now.tilt != sample.counts[1] ? 1u : 0u) |
           (now.zoom != sample.counts[2] ? 2u : 0u);
}

static void Store(MoveSample *sample, const RecordCounts &now, int64_t at, uint32_t moving)
{
    sample->takenNs = at;
    sample->counts[0] = now.pan;
    sample->counts[1] = now.tilt;
    sample->counts[2] = now.zoom;
    sample->moving = moving;
}

// Looks under a lock of its own, apart from the moves': a status never
// waits for a move being sent.
static bool LookAtRecord(RecordCounts *now, uint32_t *moving)
{
    int fd = OpenRunFile("sample");
    if (fd < 0) return false;
    while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
    MoveSample sample;
    ReadRecordFile(fd, &sample, kSampleMagic);
    bool ok = ReadRecord(now);
    int64_t at = MonotonicNs();
    int64_t age = at - sample.takenNs;
    bool fresh = ok && sample.takenNs != 0 && age >= 0 && age <= kSampleMaxAgeNs;
    if (ok && fresh && age < kSampleGapNs) {
        // Looked at a moment ago: that look's finding, or what changed since.
        *moving = sample.moving | Changed(*now, sample);
    } else if (ok && fresh) {
        *moving = Changed(*now, sample);
        Store(&sample, *now, at, *moving);
        WriteRecordFile(fd, sample);
    } else if (ok) {
        // Nothing to compare with: a second look, a gap later.
        Store(&sample, *now, at, 0);
        struct timespec gap = {0, static_cast<long>(kSampleGapNs)};
        while (nanosleep(&gap, &gap) != 0 && errno == EINTR) {
        }
        RecordCounts later;
        ok = ReadRecord(&later);
        if (ok) {
            *moving = Changed(later, sample);
            *now = later;
            Store(&sample, later, MonotonicNs(), *moving);
            WriteRecordFile(fd, sample);
        }
    }
    close(fd);
    return ok;
}

bool ReadMoveStatus(RecordCounts *now, MoveStatus *status)
{
    uint32_t moving = 0;
    if (!LookAtRecord(now, &moving)) return false;
    status->panTilt = (moving & 1u) != 0;
    status->zoom = (moving & 2u) != 0;
    // The command times: read without the moves' lock, a status never waits.
    int fd = OpenRunFile("move");
    if (fd >= 0) {
        MoveShared shared;
        ReadRecordFile(fd, &shared, kMoveMagic);
        close(fd);
        int64_t at = MonotonicNs();
        if (shared.panTiltSentNs != 0 && at - shared.panTiltSentNs < kStartGraceNs) status->panTilt = true;
        if (shared.zoomSentNs != 0 && at - shared.zoomSentNs < kStartGraceNs) status->zoom = true;
    }
    return true;
}
