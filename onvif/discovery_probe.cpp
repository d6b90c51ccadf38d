/*
 * Decides whether a parsed SOAP message is a WS-Discovery Probe this camera answers, and writes
 * the ProbeMatches reply. CheckProbe checks the operation, Action and MessageID, then requires
 * every word in Types to resolve to an entry of kTypes and every word in Scopes to match an entry
 * of kScopes under the probe's MatchBy rule. WriteProbeMatches builds its envelope from the same
 * two tables, so what is matched is also what is announced. UuidText and IsUuidText make and check
 * the "urn:uuid:" text used for the endpoint and for message IDs.
 */
#include "onvif/discovery_probe.h"

#include <cstring>
#include <iterator>
#include <strings.h>

#include "onvif/device_facts.h"

#define DISCOVERY "http://schemas.xmlsoap.org/ws/2005/04/discovery/"

static const char kProbeAction[] = DISCOVERY "Probe";
static const char kMatchByPath[] = DISCOVERY "rfc3986"; // the default
static const char kMatchByText[] = DISCOVERY "strcmp0";

// The kinds of device this camera is, as a probe names them and as the
// answer lists them (with the prefixes its envelope binds).
struct DeviceType {
    // ns and name are compared with a resolved name from the probe. written is put out as is, and
    // relies on the dn and tds prefixes declared in the envelope WriteProbeMatches writes.
    Ns ns;
    const char *name;
    const char *written;
};
static const DeviceType kTypes[] = {
    {Ns::Network, "NetworkVideoTransmitter", "dn:NetworkVideoTransmitter"},
    {Ns::Device, "Device", "tds:Device"},
};

static bool SameText(const char *text, size_t len, const char *expected)
{
    // The length is compared first, so text need not be NUL-terminated and memcmp never reads past
    // the end of expected.
    return strlen(expected) == len && memcmp(text, expected, len) == 0;
}

static bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// The next blank-separated word of text[*at..len); false when none is left.
static bool NextWord(const char *text, size_t len, size_t *at, const char **word, size_t *wordLen)
{
    while (*at < len && IsBlank(text[*at])) ++*at;
    // Text of length 0, or of blanks alone, gives no word, so the loops in CheckProbe put no
    // condition on the probe.
    if (*at == len) return false;
    size_t start = *at;
    while (*at < len && !IsBlank(text[*at])) ++*at;
    *word = text + start;
    *wordLen = *at - start;
    return true;
}

static bool IsOurType(const SoapMessage &message, int types, const char *qname, size_t len)
{
    Ns ns;
    const char *local;
    // The prefix is resolved against the namespace bindings in scope at element `types`; a name
    // that does not resolve is not one of ours. local points just past the prefix inside qname,
    // which gives the length of the local part.
    if (!ResolveTextName(message, types, qname, len, &ns, &local)) return false;
    size_t localLen = len - static_cast<size_t>(local - qname);
    for (const DeviceType &type : kTypes)
        if (type.ns == ns && SameText(local, localLen, type.name)) return true;
    return false;
}

bool ScopeMatches(const char *asked, size_t len, const char *ours, const char *matchBy)
{
    size_t oursLen = strlen(ours);
    // strcmp0 is a plain byte-for-byte comparison of the whole scope.
    if (matchBy != nullptr && strcmp(matchBy, kMatchByText) == 0) return SameText(asked, len, ours);
    // Any other MatchBy rule matches nothing, so the probe goes unanswered.
    if (matchBy != nullptr && strcmp(matchBy, kMatchByPath) != 0) return false; // a rule the camera does not know
    // The scheme and authority in any case, then the path segment by
    // segment: "onvif://www.onvif.org/type" matches ".../type/ptz", not
    // ".../typewriter".
    const char *end = asked + len;
    const char *authority = nullptr;
    // The first "://" marks where the authority starts; a scope with no "://" never matches.
    for (const char *p = asked; p + 3 <= end && authority == nullptr; ++p)
        if (memcmp(p, "://", 3) == 0) authority = p + 3;
    if (authority == nullptr) return false;
    const char *path = static_cast<const char *>(memchr(authority, '/', static_cast<size_t>(end - authority)));
    size_t head = static_cast<size_t>((path != nullptr ? path : end) - asked);
    if (head > oursLen || strncasecmp(asked, ours, head) != 0) return false;
    if (head < oursLen && ours[head] != '/') return false;
    // The path is compared with case, and the asked scope may not be longer than ours.
    if (len > oursLen || memcmp(asked + head, ours + head, len - head) != 0) return false;
    // A match ends at a segment boundary. For example, asked ".../type" against ours
    // ".../type/ptz" passes, because ours[len] is '/'. Asked ".../ty" against the same fails,
    // because ours[len] is 'p'.
    return len == oursLen || ours[len] == '/' || asked[len - 1] == '/';
}

static bool IsOurScope(const char *asked, size_t len, const char *matchBy)
{
    // One matching scope of the camera's is enough for each asked scope.
    for (const char *scope : kScopes)
        if (ScopeMatches(asked, len, scope, matchBy)) return true;
    return false;
}

const char *CheckProbe(const SoapMessage &message, Probe *probe)
{
    // message.operation indexes the body's operation element.
    const XmlElement &operation = message.elements[message.operation];
    if (operation.ns != Ns::Discovery || strcmp(operation.name, "Probe") != 0) return "not a Probe";
    size_t len;
    const char *action = ElementText(message, FindChild(message, message.header, Ns::Addressing, "Action"), &len);
    // The Action text must equal the Probe action exactly, with no blanks around it.
    if (!SameText(action, len, kProbeAction)) return "not a Probe's action";
    const char *id = ElementText(message, FindChild(message, message.header, Ns::Addressing, "MessageID"), &len);
    if (len == 0) return "no MessageID";
    // The copy below goes into a buffer of kMaxMessageIdBytes + 1, so this bound keeps it inside.
    // An empty ID is refused because the answer's RelatesTo echoes it.
    if (len > kMaxMessageIdBytes) return "the MessageID is too long";
    memcpy(probe->messageId, id, len);
    probe->messageId[len] = '\0';

    // Every type and every scope asked for must be the camera's.
    int types = FindChild(message, message.operation, Ns::Discovery, "Types");
    const char *text = ElementText(message, types, &len);
    const char *word;
    size_t wordLen;
    for (size_t at = 0; NextWord(text, len, &at, &word, &wordLen);)
        if (!IsOurType(message, types, word, wordLen)) return "another type of device";
    int scopes = FindChild(message, message.operation, Ns::Discovery, "Scopes");
    // A null MatchBy, meaning the attribute is absent, selects the default path rule in
    // ScopeMatches.
    const char *matchBy = AttributeValue(message, scopes, "MatchBy");
    text = ElementText(message, scopes, &len);
    for (size_t at = 0; NextWord(text, len, &at, &word, &wordLen);)
        if (!IsOurScope(word, wordLen, matchBy)) return "another scope";
    return nullptr;
}

void WriteProbeMatches(const ProbeAnswer &answer, Answer *out)
{
    // The Answer is cleared first, so one buffer can be reused for every reply.
    AnswerClear(out);
    AnswerPut(out, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                   "<env:Envelope xmlns:env=\"http://www.w3.org/2003/05/soap-envelope\""
                   " xmlns:wsa=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\""
                   " xmlns:d=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\""
                   " xmlns:dn=\"http://www.onvif.org/ver10/network/wsdl\""
                   " xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\">"
                   "<env:Header><wsa:MessageID>");
    // The IDs, endpoint and device address are escaped, since relatesTo is text from the probe;
    // the fixed tables are written raw.
    AnswerPutEscaped(out, answer.messageId);
    AnswerPut(out, "</wsa:MessageID><wsa:RelatesTo>");
    AnswerPutEscaped(out, answer.relatesTo);
    AnswerPut(out, "</wsa:RelatesTo>"
                   "<wsa:To>http://schemas.xmlsoap.org/ws/2004/08/addressing/role/anonymous</wsa:To>"
                   "<wsa:Action>" DISCOVERY "ProbeMatches</wsa:Action><d:AppSequence InstanceId=\"");
    AnswerPutInt(out, static_cast<long>(answer.instanceId));
    AnswerPut(out, "\" MessageNumber=\"");
    AnswerPutInt(out, static_cast<long>(answer.messageNumber));
    AnswerPut(out, "\"/></env:Header><env:Body><d:ProbeMatches><d:ProbeMatch>"
                   "<wsa:EndpointReference><wsa:Address>");
    AnswerPutEscaped(out, answer.endpoint);
    AnswerPut(out, "</wsa:Address></wsa:EndpointReference><d:Types>");
    // Entries are separated by single spaces, the form CheckProbe's NextWord splits on.
    for (size_t i = 0; i < std::size(kTypes); ++i) {
        if (i > 0) AnswerPut(out, " ");
        AnswerPut(out, kTypes[i].written);
    }
    AnswerPut(out, "</d:Types><d:Scopes>");
    for (size_t i = 0; i < std::size(kScopes); ++i) {
        if (i > 0) AnswerPut(out, " ");
        AnswerPut(out, kScopes[i]);
    }
    AnswerPut(out, "</d:Scopes><d:XAddrs>");
    AnswerPutEscaped(out, answer.deviceService);
    AnswerPut(out, "</d:XAddrs><d:MetadataVersion>1</d:MetadataVersion>"
                   "</d:ProbeMatch></d:ProbeMatches></env:Body></env:Envelope>\n");
}

static const char kUrnUuid[] = "urn:uuid:";
// Where the dashes go in the 36 characters after "urn:uuid:".
static bool IsDashAt(size_t i)
{
    // These positions give the 8-4-4-4-12 grouping of the 36 characters.
    return i == 8 || i == 13 || i == 18 || i == 23;
}

void UuidText(const uint8_t (&bytes)[16], char (&out)[kUuidTextSize])
{
    static const char kDigits[] = "0123456789abcdef";
    uint8_t b[16];
    memcpy(b, bytes, sizeof b);
    // These bits are set on a copy, so the caller's bytes stay unchanged.
    b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40); // version 4: random
    b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80); // the variant of RFC 4122
    memcpy(out, kUrnUuid, sizeof kUrnUuid - 1);
    size_t at = sizeof kUrnUuid - 1, nibble = 0;
    // The 32 non-dash positions take one nibble each. Nibble n comes from byte n/2, with the high
    // half first: byte 0x4a gives '4' then 'a'.
    for (size_t i = 0; i < 36; ++i) {
        if (IsDashAt(i)) {
            out[at++] = '-';
            continue;
        }
        uint8_t byte = b[nibble / 2];
        out[at++] = kDigits[nibble % 2 == 0 ? byte >> 4 : byte & 15];
        ++nibble;
    }
    // Nine prefix characters and 36 UUID characters put the NUL at index 45, the last of
    // kUuidTextSize.
    out[at] = '\0';
}

bool IsUuidText(const char *text, size_t len)
{
    // Only lowercase hex is accepted, the form UuidText writes. The version and variant bits are
    // not checked.
    if (len != kUuidTextSize - 1 || memcmp(text, kUrnUuid, sizeof kUrnUuid - 1) != 0) return false;
    const char *uuid = text + sizeof kUrnUuid - 1;
    for (size_t i = 0; i < 36; ++i) {
        bool hex = (uuid[i] >= '0' && uuid[i] <= '9') || (uuid[i] >= 'a' && uuid[i] <= 'f');
        if (IsDashAt(i) ? uuid[i] != '-' : !hex) return false;
    }
    return true;
}
