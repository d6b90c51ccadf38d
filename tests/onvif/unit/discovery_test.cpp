// The discovery responder's parts: which datagrams get an answer, what the
// answer says, how many answers a second, the camera's kept address.
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "onvif/device_uuid.h"
#include "onvif/discovery_probe.h"
#include "onvif/discovery_rate.h"
#include "onvif/settings.h"
#include "tests/onvif/unit/onvif_fixture.h"

// Every test here shares these buffers: each parse overwrites g_message, so what is read from it
// holds only until the next Check or ParseSoapEnvelope, and g_answer is refilled by each
// WriteProbeMatches.
static SoapMessage g_message;
static Answer g_answer;

// Macros rather than constants so they join adjacent string literals at compile time, as in WSD
// "/Probe".
#define WSA "http://schemas.xmlsoap.org/ws/2004/08/addressing"
#define WSD "http://schemas.xmlsoap.org/ws/2005/04/discovery"
static const char kProbeAction[] = WSD "/Probe";

// A probe as recorders send it: `inside` the Probe element, with the
// prefixes dn (network types) and tds (device) bound on the envelope.
static std::string ProbeDatagram(const std::string &inside, const std::string &action = kProbeAction,
                                 const std::string &messageId = "<a:MessageID>uuid:1</a:MessageID>",
                                 const std::string &operation = "d:Probe")
{
    // The envelope binds s, a, d, dn and tds. messageId is a whole element, so passing "" drops
    // the MessageID. operation names both the opening and closing tag of the body element, so
    // "d:Hello" gives <d:Hello>inside</d:Hello>.
    return "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\" xmlns:a=\"" WSA "\" xmlns:d=\"" WSD
           "\" xmlns:dn=\"http://www.onvif.org/ver10/network/wsdl\" "
           "xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\"><s:Header>" +
           messageId + "<a:Action>" + action + "</a:Action><a:To>urn:schemas-xmlsoap-org:ws:2005:04:discovery</a:To>" +
           "</s:Header><s:Body><" + operation + ">" + inside + "</" + operation + "></s:Body></s:Envelope>";
}

// Gives nullptr when the datagram would be answered, otherwise the reason text from whichever
// stage refused it. The parser's mismatch flag is not looked at.
static const char *Check(const std::string &datagram, Probe *probe)
{
    bool mismatch;
    const char *bad = ParseSoapEnvelope(datagram.data(), datagram.size(), &g_message, &mismatch);
    // CheckProbe only ever sees a message that parsed; a parse failure's reason is returned as is.
    return bad != nullptr ? bad : CheckProbe(g_message, probe);
}

TEST(Discovery, AnswersOnlyAProbeForThisKindOfCamera)
{
    // One byte over kMaxMessageIdBytes, so the "a MessageID too long" row must be refused.
    const std::string longId = "<a:MessageID>" + std::string(kMaxMessageIdBytes + 1, 'x') + "</a:MessageID>";
    // Each row gives a name for the failure message, the datagram, and whether an answer is
    // expected.
    const struct {
        const char *name;
        std::string datagram;
        bool answered;
    } rows[] = {
        {"any device", ProbeDatagram(""), true},
        {"empty types and scopes", ProbeDatagram("<d:Types/><d:Scopes/>"), true},
        {"a transmitter", ProbeDatagram("<d:Types>dn:NetworkVideoTransmitter</d:Types>"), true},
        {"both types", ProbeDatagram("<d:Types> tds:Device\n dn:NetworkVideoTransmitter </d:Types>"), true},
        {"the type's prefix bound on Types",
         ProbeDatagram("<d:Types xmlns:x=\"http://www.onvif.org/ver10/network/wsdl\">x:NetworkVideoTransmitter</d:Types>"),
         true},
        {"the default namespace",
         ProbeDatagram("<d:Types xmlns=\"http://www.onvif.org/ver10/network/wsdl\">NetworkVideoTransmitter</d:Types>"),
         true},
        {"the prefix bound to another namespace",
         ProbeDatagram("<d:Types xmlns:dn=\"urn:printers\">dn:NetworkVideoTransmitter</d:Types>"), false},
        {"an unbound prefix", ProbeDatagram("<d:Types>zz:NetworkVideoTransmitter</d:Types>"), false},
        {"an unprefixed type in no namespace", ProbeDatagram("<d:Types>NetworkVideoTransmitter</d:Types>"), false},
        {"another type too", ProbeDatagram("<d:Types>dn:NetworkVideoTransmitter dn:Printer</d:Types>"), false},
        {"a scope's leading segments", ProbeDatagram("<d:Scopes>onvif://www.onvif.org/type</d:Scopes>"), true},
        {"a whole scope, a trailing slash",
         ProbeDatagram("<d:Scopes>onvif://www.onvif.org/type/ptz onvif://www.onvif.org/name/</d:Scopes>"), true},
        {"scheme and authority in any case", ProbeDatagram("<d:Scopes>ONVIF://WWW.Onvif.ORG/type/ptz</d:Scopes>"), true},
        {"a path in another case", ProbeDatagram("<d:Scopes>onvif://www.onvif.org/Type</d:Scopes>"), false},
        {"part of a segment", ProbeDatagram("<d:Scopes>onvif://www.onvif.org/typ</d:Scopes>"), false},
        {"longer than ours", ProbeDatagram("<d:Scopes>onvif://www.onvif.org/type/ptz/x</d:Scopes>"), false},
        {"another authority", ProbeDatagram("<d:Scopes>onvif://www.onvif.org.example/type</d:Scopes>"), false},
        {"one scope not ours",
         ProbeDatagram("<d:Scopes>onvif://www.onvif.org/type onvif://www.onvif.org/location/x</d:Scopes>"), false},
        {"by text, whole",
         ProbeDatagram("<d:Scopes MatchBy=\"" WSD "/strcmp0\">onvif://www.onvif.org/type/ptz</d:Scopes>"), true},
        {"by text, a part",
         ProbeDatagram("<d:Scopes MatchBy=\"" WSD "/strcmp0\">onvif://www.onvif.org/type</d:Scopes>"), false},
        {"by path, named",
         ProbeDatagram("<d:Scopes MatchBy=\"" WSD "/rfc3986\">onvif://www.onvif.org/type</d:Scopes>"), true},
        {"a rule not known", ProbeDatagram("<d:Scopes MatchBy=\"urn:other\">onvif://www.onvif.org/type</d:Scopes>"),
         false},
        {"another action", ProbeDatagram("", WSD "/Resolve"), false},
        {"no MessageID", ProbeDatagram("", kProbeAction, ""), false},
        {"a MessageID too long", ProbeDatagram("", kProbeAction, longId), false},
        {"a Hello", ProbeDatagram("", WSD "/Hello", "<a:MessageID>uuid:1</a:MessageID>", "d:Hello"), false},
        {"a Probe of another namespace", ProbeDatagram("", kProbeAction, "<a:MessageID>uuid:1</a:MessageID>", "tds:Probe"),
         false},
        {"a document type declaration", "<!DOCTYPE s [<!ENTITY e \"x\">]>" + ProbeDatagram(""), false},
    };
    // A fresh Probe per row, so nothing a previous row filled in can make a later row pass.
    for (const auto &row : rows) {
        Probe probe{};
        const char *why = Check(row.datagram, &probe);
        EXPECT_EQ(why == nullptr, row.answered) << row.name << ": " << (why != nullptr ? why : "answered");
    }
    // The MessageID is kept trimmed of its surrounding spaces and with its entities decoded: "
    // urn:uuid:&lt;7&gt; " becomes "urn:uuid:<7>".
    Probe probe{};
    ASSERT_EQ(Check(ProbeDatagram("", kProbeAction, "<a:MessageID> urn:uuid:&lt;7&gt; </a:MessageID>"), &probe),
              nullptr);
    EXPECT_STREQ(probe.messageId, "urn:uuid:<7>");
}

// The answer read back by the same parser: it relates to the probe, names
// the camera and where its device service is, and escapes what came from
// the probe.
TEST(Discovery, AnswerNamesTheCameraAndWhereItIs)
{
    // The first field holds < and &, so the answer parses back only if the writer escaped them,
    // and RelatesTo must then read back unescaped.
    const ProbeAnswer answer = {"uuid:<a&b>", "urn:uuid:00000000-0000-4000-8000-000000000001",
                                "urn:uuid:00000000-0000-4000-8000-000000000002",
                                "http://192.0.2.7:8080/onvif/device_service", 7, 3};
    WriteProbeMatches(answer, &g_answer);
    // Checked before parsing so that a truncated answer fails here rather than as a confusing
    // parse error.
    ASSERT_FALSE(g_answer.overflow);
    bool mismatch;
    ASSERT_EQ(ParseSoapEnvelope(g_answer.text, g_answer.len, &g_message, &mismatch), nullptr)
        << std::string(g_answer.text, g_answer.len);
    // Finds parent's child by namespace and local name and copies its text; it reads g_message, so
    // it is valid only while the parsed answer is still there.
    auto text = [](int parent, Ns ns, const char *name) {
        size_t len;
        const char *at = ElementText(g_message, FindChild(g_message, parent, ns, name), &len);
        return std::string(at, len);
    };
    EXPECT_EQ(text(g_message.header, Ns::Addressing, "RelatesTo"), "uuid:<a&b>");
    EXPECT_EQ(text(g_message.header, Ns::Addressing, "Action"), WSD "/ProbeMatches");
    // g_message.operation indexes the body's element, which must be ProbeMatches in the discovery
    // namespace.
    const XmlElement &matches = g_message.elements[g_message.operation];
    EXPECT_EQ(matches.ns, Ns::Discovery);
    EXPECT_STREQ(matches.name, "ProbeMatches");
    int match = FindChild(g_message, g_message.operation, Ns::Discovery, "ProbeMatch");
    int reference = FindChild(g_message, match, Ns::Addressing, "EndpointReference");
    EXPECT_EQ(text(reference, Ns::Addressing, "Address"), answer.endpoint);
    EXPECT_EQ(text(match, Ns::Discovery, "XAddrs"), answer.deviceService);
    // What it says it is, a probe for it would find.
    std::string types = text(match, Ns::Discovery, "Types"), scopes = text(match, Ns::Discovery, "Scopes");
    // types and scopes were copied out above because Check reparses into g_message, which would
    // overwrite the answer they came from.
    Probe probe;
    EXPECT_EQ(Check(ProbeDatagram("<d:Types>" + types + "</d:Types><d:Scopes>" + scopes + "</d:Scopes>"), &probe),
              nullptr)
        << types << " / " << scopes;
}

TEST(Discovery, AnswersWithinTheRateInTotalAndPerSender)
{
    // Times are in thousandths of a second, as the 1000 / rate steps below show.
    AnswerRate rate;
    const int64_t t0 = 1000000;
    StartAnswerRate(&rate, t0);
    // One sender: its burst, then one a second.
    for (int64_t i = 0; i < kSenderAnswerBurst; ++i) EXPECT_TRUE(TakeAnswer(&rate, 1, t0)) << i;
    EXPECT_FALSE(TakeAnswer(&rate, 1, t0));
    // Integer division puts this one tick short of the refill interval: with a rate of 2, 999 / 2
    // is 499, which is refused, while 1000 / 2 is 500, which is granted.
    EXPECT_FALSE(TakeAnswer(&rate, 1, t0 + 999 / kSenderAnswersPerSecond));
    EXPECT_TRUE(TakeAnswer(&rate, 1, t0 + 1000 / kSenderAnswersPerSecond));
    // A clock that went back gives nothing.
    EXPECT_FALSE(TakeAnswer(&rate, 1, t0 - 100000));

    // Many senders: all of them together no more than the total a second,
    // and a sender refused by the total is not counted against its own.
    StartAnswerRate(&rate, t0);
    // kAnswersPerSecond distinct senders take one answer each at the same instant, which empties
    // the total allowance.
    for (uint32_t sender = 1; sender <= kAnswersPerSecond; ++sender) EXPECT_TRUE(TakeAnswer(&rate, sender, t0));
    // Refused by the total, not by its own bound, since sender 100 asks at the same instant the
    // total ran out.
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(TakeAnswer(&rate, 100, t0)) << i;
    // Late enough for the total to regain kSenderAnswerBurst answers; sender 100 then gets its
    // whole burst, so the five refusals above were not charged to it.
    const int64_t refilled = t0 + kSenderAnswerBurst * 1000 / kAnswersPerSecond;
    for (int64_t i = 0; i < kSenderAnswerBurst; ++i) EXPECT_TRUE(TakeAnswer(&rate, 100, refilled)) << i;

    // A long quiet time fills the bounds up to their burst, no further.
    StartAnswerRate(&rate, t0);
    // A gap of 2^50 ticks, far beyond any refill, checks that the refill saturates at the burst
    // instead of growing or overflowing.
    int64_t later = t0 + (INT64_C(1) << 50);
    int taken = 0;
    // Twice as many distinct senders as the total allows each try once; exactly kAnswersPerSecond
    // succeed, so the total caps at its own burst however long the quiet time.
    for (uint32_t sender = 1; sender <= 2 * kAnswersPerSecond; ++sender) taken += TakeAnswer(&rate, sender, later);
    EXPECT_EQ(taken, kAnswersPerSecond);
}

class DeviceUuidTest : public OnvifTest {};

TEST_F(DeviceUuidTest, KeptAcrossStartsAndMadeAnewWhenDamaged)
{
    char first[kUuidTextSize], again[kUuidTextSize];
    ASSERT_TRUE(KeepDeviceUuid(first));
    EXPECT_TRUE(IsUuidText(first, strlen(first))) << first;
    // The kept file holds the UUID text followed by one newline, as checked below.
    const std::string file = std::string(g_settings.stateDir) + "/" + kDeviceUuidFile;
    std::stringstream kept;
    kept << std::ifstream(file).rdbuf();
    EXPECT_EQ(kept.str(), std::string(first) + "\n");
    // The second call reads the kept value back, so the same UUID survives a restart.
    ASSERT_TRUE(KeepDeviceUuid(again));
    EXPECT_STREQ(again, first);

    // Each damaged file (empty, too short, a non-hex digit) must be replaced by a freshly made
    // valid UUID that differs from the first.
    for (const char *damaged : {"", "urn:uuid:0\n", "urn:uuid:00000000-0000-4000-8000-00000000000G\n"}) {
        std::ofstream(file, std::ios::trunc) << damaged;
        ASSERT_TRUE(KeepDeviceUuid(again)) << damaged;
        EXPECT_TRUE(IsUuidText(again, strlen(again))) << damaged;
        EXPECT_STRNE(again, first) << damaged;
    }
}

TEST(Discovery, UuidTextIsARandomUuid)
{
    // All-ones input makes the forced bits visible: the version nibble turns from f to 4, and the
    // variant nibble from f (1111) to b (1011).
    uint8_t ones[16];
    memset(ones, 0xff, sizeof ones);
    char text[kUuidTextSize];
    UuidText(ones, text);
    // The version (4) and variant bits are set whatever the bytes were.
    EXPECT_STREQ(text, "urn:uuid:ffffffff-ffff-4fff-bfff-ffffffffffff");
    // Refused in turn: uppercase hex, one digit short, a wrong separator, and no urn: prefix.
    for (const char *bad : {"urn:uuid:FFFFFFFF-ffff-4fff-bfff-ffffffffffff", "urn:uuid:ffffffff-ffff-4fff-bfff-fffffffffff",
                            "urn:uuid:ffffffffqffff-4fff-bfff-ffffffffffff", "uuid:ffffffff-ffff-4fff-bfff-ffffffffffff"})
        EXPECT_FALSE(IsUuidText(bad, strlen(bad))) << bad;
}
