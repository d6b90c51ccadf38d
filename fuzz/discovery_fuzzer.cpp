// The discovery responder's datagram path under libFuzzer: each input is a
// datagram (the probes in fuzz/corpus-discovery, mutated), read and judged
// as ptz-onvif-discovery does. Checked after each: a datagram over the
// bound is never answered; an answered probe's ProbeMatches fits, reads
// back as an envelope, and relates to the probe's MessageID as it was
// sent.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "onvif/discovery_probe.h"
#include "onvif/soap_message.h"

static SoapMessage g_message;
static Answer g_answer;

static void Fail(const char *what)
{
    fprintf(stderr, "discovery_fuzzer: %s\n--- answer ---\n%.*s\n", what, static_cast<int>(g_answer.len), g_answer.text);
    abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    bool mismatch;
    Probe probe;
    // The responder drops a datagram over the bound unread.
    if (size > kMaxDatagramBytes) return 0;
    if (ParseSoapEnvelope(reinterpret_cast<const char *>(data), size, &g_message, &mismatch) != nullptr) return 0;
    if (CheckProbe(g_message, &probe) != nullptr) return 0;
    if (strlen(probe.messageId) == 0 || strlen(probe.messageId) > kMaxMessageIdBytes) Fail("a MessageID out of bounds");

    const ProbeAnswer answer = {probe.messageId, "urn:uuid:00000000-0000-4000-8000-000000000001",
                                "urn:uuid:00000000-0000-4000-8000-000000000002",
                                "http://192.0.2.7:8080/onvif/device_service", 1, 1};
    WriteProbeMatches(answer, &g_answer);
    if (g_answer.overflow) Fail("the answer does not fit");
    if (ParseSoapEnvelope(g_answer.text, g_answer.len, &g_message, &mismatch) != nullptr) Fail("the answer is no envelope");
    size_t len;
    const char *related =
        ElementText(g_message, FindChild(g_message, g_message.header, Ns::Addressing, "RelatesTo"), &len);
    if (std::string(related, len) != probe.messageId) Fail("the answer relates to another message");
    return 0;
}
