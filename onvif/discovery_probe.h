// What the discovery responder answers: a Probe for a camera of the kind
// this one is (its types and scopes), with the ProbeMatches that names the
// camera and where its device service is. Nothing else gets an answer: no
// other message, no probe for another kind of device.
#pragma once

#include <cstddef>
#include <cstdint>

#include "onvif/soap_answer.h"
#include "onvif/soap_message.h"

// Where recorders send their probes.
inline constexpr uint16_t kDiscoveryPort = 3702;
inline constexpr char kDiscoveryGroup[] = "239.255.255.250";
// A probe is a few hundred bytes; a larger datagram is dropped unread.
inline constexpr size_t kMaxDatagramBytes = 4096;
// The probe's MessageID, echoed in the answer; a longer one is not answered.
inline constexpr size_t kMaxMessageIdBytes = 128;
// "urn:uuid:" and the 36 characters of a UUID, and a NUL.
inline constexpr size_t kUuidTextSize = 46;

struct Probe {
    char messageId[kMaxMessageIdBytes + 1];
};

// Null when `message` is a Probe that matches this camera (its MessageID
// is then in *probe); otherwise why it gets no answer.
const char *CheckProbe(const SoapMessage &message, Probe *probe);

// Whether a scope a probe asks for matches one of the camera's, by the
// probe's MatchBy rule (null: the default, by path segments).
bool ScopeMatches(const char *asked, size_t len, const char *ours, const char *matchBy);

struct ProbeAnswer {
    const char *relatesTo;     // the probe's MessageID
    const char *messageId;     // this answer's own, urn:uuid:...
    const char *endpoint;      // the camera's, urn:uuid:..., the same across restarts
    const char *deviceService; // http://address:port/onvif/device_service
    uint32_t instanceId;       // larger after each start of the responder
    uint32_t messageNumber;    // counts the answers since the start
};

// The whole datagram: the SOAP envelope of a ProbeMatches.
void WriteProbeMatches(const ProbeAnswer &answer, Answer *out);

// A random (version 4) UUID from 16 random bytes, as "urn:uuid:...".
void UuidText(const uint8_t (&bytes)[16], char (&out)[kUuidTextSize]);
// Whether `text` is such a UUID.
bool IsUuidText(const char *text, size_t len);
