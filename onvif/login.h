// The login, when the service has an ONVIF users file: WS-UsernameToken
// with a password digest in the SOAP header, or HTTP Digest (RFC 7616,
// MD5 or SHA-256, qop "auth"). Both prove the password without sending it,
// and both need it on the camera: the users file holds it as it is, for the
// service's user alone. A nonce is taken once (shared by every process); a
// creation time outside kCreatedWindowS of the camera's clock is refused;
// every comparison of secrets takes the same time whatever they hold.
#pragma once

#include <cstddef>
#include <cstdint>

#include "onvif/onvif_io.h"
#include "onvif/soap_message.h"

// How far a UsernameToken's creation time may lie from the camera's clock,
// either way; clients learn the clock from GetSystemDateAndTime, which
// needs no login.
inline constexpr int64_t kCreatedWindowS = 60;
// How long an HTTP Digest nonce the service gave out is taken.
inline constexpr int64_t kDigestNonceLifetimeS = 300;
inline constexpr char kDigestRealm[] = "ptz-onvif";
inline constexpr size_t kMaxPasswordBytes = 128;
inline constexpr size_t kMaxUserNameBytes = 64;

enum class Login {
    Taken,         // a user proved the password
    Missing,       // no credentials at all: ask for them
    Refused,       // credentials that do not hold (wrong, replayed, too old)
    Stale,         // an HTTP Digest nonce of ours that has expired: ask again
};

// Checks the request's credentials against `usersFile`; `now` is the
// real-time clock in seconds.
Login CheckLogin(const SoapMessage &message, const OnvifIo &io, const char *usersFile, int64_t now);

// The two WWW-Authenticate header lines (SHA-256, then MD5) with a new
// nonce, each ending in CR LF; false when they do not fit or no nonce can
// be made.
bool DigestChallenge(char *out, size_t size, bool stale, int64_t now);

// The password of `name` in the users file; false when there is no such
// user or the file cannot be used (a file others may read is refused).
bool LookUpPassword(const char *usersFile, const char *name, size_t nameLen, char (&password)[kMaxPasswordBytes + 1]);

// WS-UsernameToken's digest: Base64(SHA-1(nonce + created + password)).
bool UsernameTokenDigest(const unsigned char *nonce, size_t nonceLen, const char *created, size_t createdLen,
                         const char *password, char *out, size_t size);

// An xs:dateTime in UTC ("2026-12-17T14:02:08Z", fractions allowed) as
// seconds of the real-time clock; false when it is not one.
bool ParseUtcTime(const char *text, size_t len, int64_t *seconds);
