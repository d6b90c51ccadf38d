// How often the discovery responder answers: a bound for all senders
// together and one for each sender's address, so that neither a flood of
// probes nor probes with a forged sender (each answer goes to the address
// a probe names) make the camera send more than a trickle. A probe over
// either bound gets no answer.
#pragma once

#include <cstddef>
#include <cstdint>

// Answers a second, and at most this many at once after a quiet time.
inline constexpr int64_t kAnswersPerSecond = 10;
// For one sender's address: one a second, three at once.
inline constexpr int64_t kSenderAnswersPerSecond = 1;
inline constexpr int64_t kSenderAnswerBurst = 3;
// The senders whose bound is kept; the one heard from longest ago makes
// room for a new one.
inline constexpr size_t kSendersKept = 32;

// Answers in thousandths, filled up with time to a burst.
struct AnswerBucket {
    int64_t milli;
    int64_t atMs; // when it was last filled up
};

struct SenderBound {
    uint32_t address; // IPv4, in network order
    bool used;
    AnswerBucket bucket;
};

struct AnswerRate {
    AnswerBucket all;
    SenderBound senders[kSendersKept];
};

void StartAnswerRate(AnswerRate *rate, int64_t nowMs);
// True, and the answer counted against both bounds, when a probe from
// `address` may be answered at `nowMs` (a monotonic clock); false, with
// nothing counted, when either bound is reached.
bool TakeAnswer(AnswerRate *rate, uint32_t address, int64_t nowMs);
