// The envelope's parsing and its bounds: what is taken, and why the rest is
// refused.
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "onvif/operations.h"
#include "onvif/soap_message.h"
#include "tests/onvif/unit/onvif_fixture.h"

// One message shared by every test here. Each Parse fills it again, so a test reads its elements
// only up to its next Parse.
static SoapMessage g_message;

// Returns the refusal reason, or null when the envelope is taken. When the caller asks for no
// mismatch flag, the flag is written to a local that is then dropped.
static const char *Parse(const std::string &xml, bool *mismatch = nullptr)
{
    bool ignored;
    return ParseSoapEnvelope(xml.data(), xml.size(), &g_message, mismatch != nullptr ? mismatch : &ignored);
}

// Close tags are prepended so they mirror the opens: depth 2 gives "<a><a></a></a>", and depth 0
// gives an empty string.
static std::string Nested(int depth)
{
    std::string open, close;
    for (int i = 0; i < depth; ++i) {
        open += "<a>";
        close = "</a>" + close;
    }
    return open + close;
}

TEST(SoapMessage, TakesAnEnvelopeAndFindsItsParts)
{
    std::string xml = Envelope(Operation("ptz", "AbsoluteMove",
                                         "<ProfileToken> ptz_profile </ProfileToken><Position><PanTilt "
                                         "xmlns=\"http://www.onvif.org/ver10/schema\" x=\"0.5\" y=\"-1\"/></Position>"),
                               "<Security xmlns=\"http://docs.oasis-open.org/wss/2004/01/"
                               "oasis-200401-wss-wssecurity-secext-1.0.xsd\"/>");
    ASSERT_EQ(Parse(xml), nullptr);
    const XmlElement &op = g_message.elements[g_message.operation];
    EXPECT_EQ(op.ns, Ns::Ptz);
    EXPECT_STREQ(op.name, "AbsoluteMove");
    EXPECT_GE(FindChild(g_message, g_message.header, Ns::Wsse, "Security"), 0);
    size_t len;
    // The blanks around the token are not part of the text ElementText hands back: " ptz_profile "
    // reads as "ptz_profile".
    const char *token = ElementText(g_message, FindChild(g_message, g_message.operation, Ns::Ptz, "ProfileToken"), &len);
    EXPECT_EQ(std::string(token, len), "ptz_profile");
    int position = FindChild(g_message, g_message.operation, Ns::Other, "Position");
    // PanTilt declares the schema namespace as its default, so it is found under Ns::Schema and
    // not under the namespace its parent was looked up with.
    int panTilt = FindChild(g_message, position, Ns::Schema, "PanTilt");
    EXPECT_STREQ(AttributeValue(g_message, panTilt, "x"), "0.5");
    EXPECT_STREQ(AttributeValue(g_message, panTilt, "y"), "-1");
    // An absent attribute yields null, not an empty string.
    EXPECT_EQ(AttributeValue(g_message, panTilt, "z"), nullptr);
    // Only the operation's own children: not a grandchild.
    EXPECT_EQ(FindChild(g_message, g_message.operation, Ns::Other, "PanTilt"), -1);
}

TEST(SoapMessage, TextAroundAChildIsKeptWholeAndInOrder)
{
    ASSERT_EQ(Parse(Envelope(Operation("ptz", "Stop", "<PanTilt>tr<x/>ue</PanTilt>"))), nullptr);
    size_t len;
    const char *text =
        ElementText(g_message, FindChild(g_message, g_message.operation, Ns::Other, "PanTilt"), &len);
    // The two pieces of text split by the child <x/>, "tr" and "ue", are joined in document order.
    EXPECT_EQ(std::string(text, len), "true");
}

TEST(SoapMessage, RefusesWhatItMustNotRead)
{
    std::string op = Operation("device", "GetScopes");
    std::string many;
    // Exactly kMaxElements empty elements. Together with the Envelope, Body and operation around
    // them, the count passes the limit.
    for (size_t i = 0; i < kMaxElements; ++i) many += "<e/>";
    const struct {
        const char *name;
        std::string xml;
        const char *reason;
    } rows[] = {
        {"empty", "", "not well-formed XML"},
        {"not well-formed", Envelope(op).substr(10), "not well-formed XML"},
        {"cut short", Envelope(op).substr(0, 80), "not well-formed XML"},
        {"internal entity", "<!DOCTYPE s [<!ENTITY a \"x\">]>" + Envelope(op), "document type declarations are refused"},
        {"external entity", "<!DOCTYPE s [<!ENTITY a SYSTEM \"file:///etc/passwd\">]>" + Envelope(op),
         "document type declarations are refused"},
        {"parameter entity", "<!DOCTYPE s [<!ENTITY % p SYSTEM \"http://192.0.2.1/x\"> %p;]>" + Envelope(op),
         "document type declarations are refused"},
        {"external subset only", "<!DOCTYPE s SYSTEM \"file:///etc/passwd\">" + Envelope(op),
         "document type declarations are refused"},
        {"undeclared entity", Envelope(Operation("device", "GetScopes", "&x;")), "not well-formed XML"},
        {"deep", Envelope(Operation("ptz", "Stop", Nested(kMaxXmlDepth))), "elements nested too deep"},
        {"many elements", Envelope(Operation("ptz", "Stop", many)), "too many elements"},
        {"long text", Envelope(Operation("ptz", "Stop", std::string(kMaxTextBytes + 1, 'x'))), "element text too long"},
        {"large", Envelope(Operation("ptz", "Stop", "<!--" + std::string(kMaxEnvelopeBytes, ' ') + "-->")),
         "envelope too large"},
        {"not an envelope", Operation("device", "GetScopes"), "the root element is not an Envelope"},
        {"no body", "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\"/>", "no Body"},
        {"empty body", Envelope(""), "the Body is empty"},
        {"two operations", Envelope(op + op), "the Body holds more than one element"},
        {"something else beside the body", Envelope(op).replace(Envelope(op).find("<s:Body>"), 0, "<x/>"),
         "the Envelope holds something other than one Header and one Body"},
    };
    // Each row must be refused with its exact reason. None may set the mismatch flag, which only
    // an envelope of another SOAP version raises.
    for (const auto &row : rows) {
        bool mismatch = false;
        const char *reason = Parse(row.xml, &mismatch);
        EXPECT_STREQ(reason, row.reason) << row.name;
        EXPECT_FALSE(mismatch) << row.name;
    }
}

TEST(SoapMessage, TextAtItsBoundIsTaken)
{
    EXPECT_EQ(Parse(Envelope(Operation("ptz", "Stop", std::string(kMaxTextBytes, 'x')))), nullptr);
    // Nested(kMaxXmlDepth) is refused in the table above, but three levels fewer is taken:
    // Envelope, Body and the operation add the other three levels.
    EXPECT_EQ(Parse(Envelope(Operation("ptz", "Stop", Nested(kMaxXmlDepth - 3)))), nullptr);
}

TEST(SoapMessage, AnotherSoapVersionIsAMismatch)
{
    bool mismatch = false;
    // The namespace is the SOAP 1.1 envelope's. The parse is refused, and the flag tells the
    // caller the refusal comes from the version.
    std::string xml = "<e:Envelope xmlns:e=\"http://schemas.xmlsoap.org/soap/envelope/\"><e:Body>" +
                      Operation("device", "GetScopes") + "</e:Body></e:Envelope>";
    EXPECT_NE(Parse(xml, &mismatch), nullptr);
    EXPECT_TRUE(mismatch);
}

// The fuzzer starts from fuzz/corpus-onvif: each operation the service
// serves has a seed there that reads as that operation, so that mutations
// reach every handler.
TEST(SoapMessage, FuzzSeedsNameEveryOperation)
{
    // Pairs of namespace and operation name found among the seeds, checked against the operation
    // table below.
    std::set<std::pair<Ns, std::string>> seeded;
    for (const auto &entry : std::filesystem::directory_iterator(ONVIF_FUZZ_CORPUS)) {
        std::ifstream in(entry.path(), std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        // A seed that parses names its operation. Refused seeds are skipped.
        if (Parse(text.str()) != nullptr) continue; // a seed of a refusal
        const XmlElement &op = g_message.elements[g_message.operation];
        seeded.insert({op.ns, op.name});
    }
    // Each row of kOnvifOperations needs at least one seed that parses to its service and name.
    for (size_t i = 0; i < kOnvifOperationCount; ++i) {
        const OnvifOperation &row = kOnvifOperations[i];
        EXPECT_TRUE(seeded.count({row.service, row.name})) << row.name << " has no seed in " << ONVIF_FUZZ_CORPUS;
    }
}
