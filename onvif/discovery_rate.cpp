#include "onvif/discovery_rate.h"

static constexpr int64_t kOne = 1000;

static void Fill(AnswerBucket *bucket, int64_t perSecond, int64_t burst, int64_t nowMs)
{
    // A clock that went back fills nothing; a long quiet time fills it up,
    // with no product that could overflow.
    int64_t elapsed = nowMs - bucket->atMs;
    if (elapsed < 0) elapsed = 0;
    if (elapsed > burst * kOne) elapsed = burst * kOne;
    bucket->milli += elapsed * perSecond;
    if (bucket->milli > burst * kOne) bucket->milli = burst * kOne;
    bucket->atMs = nowMs;
}

void StartAnswerRate(AnswerRate *rate, int64_t nowMs)
{
    rate->all = {kAnswersPerSecond * kOne, nowMs};
    for (SenderBound &sender : rate->senders) sender = {0, false, {0, 0}};
}

// The sender's bound; a sender not kept takes a free place or the one of
// the sender heard from longest ago, and starts full.
static SenderBound *SenderFor(AnswerRate *rate, uint32_t address, int64_t nowMs)
{
    SenderBound *oldest = &rate->senders[0];
    for (SenderBound &sender : rate->senders) {
        if (sender.used && sender.address == address) return &sender;
        if (!sender.used) {
            oldest = &sender;
        } else if (oldest->used && sender.bucket.atMs < oldest->bucket.atMs) {
            oldest = &sender;
        }
    }
    *oldest = {address, true, {kSenderAnswerBurst * kOne, nowMs}};
    return oldest;
}

bool TakeAnswer(AnswerRate *rate, uint32_t address, int64_t nowMs)
{
    SenderBound *sender = SenderFor(rate, address, nowMs);
    Fill(&rate->all, kAnswersPerSecond, kAnswersPerSecond, nowMs);
    Fill(&sender->bucket, kSenderAnswersPerSecond, kSenderAnswerBurst, nowMs);
    if (rate->all.milli < kOne || sender->bucket.milli < kOne) return false;
    rate->all.milli -= kOne;
    sender->bucket.milli -= kOne;
    return true;
}
