// The nonces of the logins taken, shared by every process serving the
// service (a file in the run folder, under a lock): each is taken once. The
// same file keeps the key the HTTP Digest nonces are signed with, made at
// random the first time.
#pragma once

#include <cstddef>
#include <cstdint>

// Room for the nonces of kSeenNonceSlots logins within their time window;
// when every slot holds a live one, a new login is refused rather than an
// old nonce forgotten while it could still be replayed.
inline constexpr size_t kSeenNonceSlots = 4096;
inline constexpr size_t kNonceKeyBytes = 32;
inline constexpr size_t kDigestSecretBytes = 32;

// Remembers `key` (a hash of the nonce) until `expires` (seconds of the
// real-time clock); false when it is known already, when there is no room,
// or when the run folder cannot be used.
bool TakeNonceOnce(const unsigned char (&key)[kNonceKeyBytes], int64_t expires, int64_t now);

// The key the HTTP Digest nonces are signed with; false when the run
// folder cannot be used.
bool DigestSecret(unsigned char (&secret)[kDigestSecretBytes]);
