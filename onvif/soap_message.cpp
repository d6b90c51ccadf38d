/*
 * Parses a request with expat into the flat arrays of a SoapMessage, in document order, copying
 * every name, value, prefix and text into the message's pool. The handlers share a ParseState,
 * whose current field tracks the open element, and any limit or refusal stops expat through Stop,
 * keeping the first reason. CheckEnvelope then checks the SOAP 1.2 layout and records the Header
 * and the Body's single element. FindChild, ElementText, AttributeValue and ResolveTextName are
 * read-only lookups over that tree, by element index, with -1 meaning none.
 */
#include "onvif/soap_message.h"

#include <cstring>
#include <expat.h>

struct NamespaceRow {
    const char *uri;
    Ns ns;
};

// Matched by exact URI; any URI not listed becomes Ns::Other.
static const NamespaceRow kNamespaces[] = {
    {"http://www.w3.org/2003/05/soap-envelope", Ns::Soap12},
    {"http://schemas.xmlsoap.org/soap/envelope/", Ns::Soap11},
    {"http://www.onvif.org/ver10/device/wsdl", Ns::Device},
    {"http://www.onvif.org/ver10/media/wsdl", Ns::Media},
    {"http://www.onvif.org/ver20/ptz/wsdl", Ns::Ptz},
    {"http://www.onvif.org/ver10/schema", Ns::Schema},
    {"http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd", Ns::Wsse},
    {"http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd", Ns::Wsu},
    {"http://schemas.xmlsoap.org/ws/2004/08/addressing", Ns::Addressing},
    {"http://schemas.xmlsoap.org/ws/2005/04/discovery", Ns::Discovery},
    {"http://www.onvif.org/ver10/network/wsdl", Ns::Network},
};

// expat gives a name in a namespace as "uri" kSeparator "local".
static constexpr char kSeparator = '\x01';

struct ParseState {
    XML_Parser parser;
    SoapMessage *message;
    int current; // the open element, -1 before the root
    const char *error;
};

// Only the first error is kept; later handlers that run before expat halts cannot replace it.
static void Stop(ParseState *state, const char *error)
{
    if (state->error == nullptr) state->error = error;
    XML_StopParser(state->parser, XML_FALSE);
}

// Copies `len` bytes and a NUL into the pool; null when it is full.
static char *PoolCopy(SoapMessage *message, const char *text, size_t len)
{
    // Written as a comparison with the room left, so the sum cannot wrap; the NUL counts as one
    // byte.
    if (len + 1 > sizeof message->pool - message->poolUsed) return nullptr;
    char *at = message->pool + message->poolUsed;
    memcpy(at, text, len);
    at[len] = '\0';
    message->poolUsed += len + 1;
    return at;
}

static Ns NamespaceOf(const char *uri, size_t len)
{
    for (const NamespaceRow &row : kNamespaces) {
        if (strlen(row.uri) == len && memcmp(row.uri, uri, len) == 0) return row.ns;
    }
    return Ns::Other;
}

// Splits expat's name into its namespace and local name.
static const char *LocalName(const char *name, Ns *ns)
{
    *ns = Ns::Other;
    // A name without the separator is in no namespace and keeps Ns::Other.
    const char *sep = strchr(name, kSeparator);
    if (sep == nullptr) return name;
    *ns = NamespaceOf(name, static_cast<size_t>(sep - name));
    return sep + 1;
}

static void XMLCALL OnStart(void *data, const XML_Char *name, const XML_Char **attributes)
{
    ParseState *state = static_cast<ParseState *>(data);
    SoapMessage *message = state->message;
    // The root has depth 0, each child one more than the open element.
    int depth = state->current < 0 ? 0 : message->elements[state->current].depth + 1;
    // With a limit of 12, depths 0 to 11 are taken.
    if (depth >= kMaxXmlDepth) return Stop(state, "elements nested too deep");
    if (message->count >= kMaxElements) return Stop(state, "too many elements");

    // The slot is filled before the remaining checks, but count grows only at the end, so an
    // element stopped half-way is never counted.
    XmlElement &element = message->elements[message->count];
    const char *local = LocalName(name, &element.ns);
    element.name = PoolCopy(message, local, strlen(local));
    element.parent = state->current;
    element.depth = depth;
    // An element's attributes sit side by side in the attributes array, from firstAttribute on.
    element.firstAttribute = message->attributeCount;
    element.attributeCount = 0;
    element.text = nullptr;
    element.textLen = 0;
    if (element.name == nullptr) return Stop(state, "envelope too large");
    // expat passes name and value pairs ending in a null name.
    for (size_t i = 0; attributes[i] != nullptr; i += 2) {
        if (message->attributeCount >= kMaxAttributes) return Stop(state, "too many attributes");
        Ns ignored;
        // An attribute's namespace is dropped; lookups match by local name only.
        const char *attrLocal = LocalName(attributes[i], &ignored);
        XmlAttribute &attribute = message->attributes[message->attributeCount];
        attribute.name = PoolCopy(message, attrLocal, strlen(attrLocal));
        attribute.value = PoolCopy(message, attributes[i + 1], strlen(attributes[i + 1]));
        if (attribute.name == nullptr || attribute.value == nullptr) return Stop(state, "envelope too large");
        ++message->attributeCount;
        ++element.attributeCount;
    }
    // The new element becomes the open one; its index is its place in document order.
    state->current = static_cast<int>(message->count++);
}

static void XMLCALL OnEnd(void *data, const XML_Char *)
{
    ParseState *state = static_cast<ParseState *>(data);
    // Returns to the parent; after the root closes, current is -1 again.
    state->current = state->message->elements[state->current].parent;
}

// The text of an element arrives in pieces; it is kept whole, in order, in
// the pool (a piece of another element's text may not come between: only
// the open element gets text, and its pieces are appended while it is the
// last thing in the pool).
static void XMLCALL OnText(void *data, const XML_Char *text, int len)
{
    ParseState *state = static_cast<ParseState *>(data);
    SoapMessage *message = state->message;
    // Character data with no open element is dropped.
    if (state->current < 0) return;
    XmlElement &element = message->elements[state->current];
    size_t add = static_cast<size_t>(len);
    if (element.textLen + add > kMaxTextBytes) return Stop(state, "element text too long");
    // True when this text's NUL is the last byte used in the pool, so a piece can be appended in
    // place.
    bool last = element.text != nullptr && element.text + element.textLen + 1 == message->pool + message->poolUsed;
    if (element.text != nullptr && !last) {
        // Text again after a child element: copy what there was to the end.
        char *moved = PoolCopy(message, element.text, element.textLen);
        if (moved == nullptr) return Stop(state, "envelope too large");
        element.text = moved;
    }
    if (element.text == nullptr) {
        // An empty string at the pool's end, for the first piece to be appended to.
        element.text = PoolCopy(message, "", 0);
        if (element.text == nullptr) return Stop(state, "envelope too large");
    }
    // The old NUL is overwritten by the piece and a new one goes after it, so the pool grows by
    // exactly add bytes: "ab\0" plus "cd" becomes "abcd\0".
    if (add + 0 > sizeof message->pool - message->poolUsed) return Stop(state, "envelope too large");
    char *end = message->pool + message->poolUsed - 1; // the NUL
    memcpy(end, text, add);
    end[add] = '\0';
    message->poolUsed += add;
    element.textLen += add;
}

// Comes just before the start of the element that declares it, which then
// is the next one.
static void XMLCALL OnNamespace(void *data, const XML_Char *prefix, const XML_Char *uri)
{
    ParseState *state = static_cast<ParseState *>(data);
    SoapMessage *message = state->message;
    if (message->namespaceCount >= kMaxNamespaceDeclarations) return Stop(state, "too many namespace declarations");
    if (prefix == nullptr) prefix = "";
    if (uri == nullptr) uri = ""; // an undeclared default
    XmlNamespace &declared = message->namespaces[message->namespaceCount];
    // The declaring element has not been counted yet, so its index is the current count.
    declared.element = static_cast<int>(message->count);
    declared.prefix = PoolCopy(message, prefix, strlen(prefix));
    // An unlisted URI, or the empty one of an undeclared default, maps to Ns::Other.
    declared.ns = NamespaceOf(uri, strlen(uri));
    if (declared.prefix == nullptr) return Stop(state, "envelope too large");
    ++message->namespaceCount;
}

// No document type declaration at all: it is where entities, internal and
// external, are declared. Refused before any of it is read.
static void XMLCALL OnDoctype(void *data, const XML_Char *, const XML_Char *, const XML_Char *, int)
{
    // Stopping here means nothing inside the declaration, entities included, is processed.
    Stop(static_cast<ParseState *>(data), "document type declarations are refused");
}

static void XMLCALL OnEntityDecl(void *data, const XML_Char *, int, const XML_Char *, int, const XML_Char *,
                                 const XML_Char *, const XML_Char *, const XML_Char *)
{
    Stop(static_cast<ParseState *>(data), "entity declarations are refused");
}

static int XMLCALL OnExternalEntity(XML_Parser, const XML_Char *, const XML_Char *, const XML_Char *,
                                    const XML_Char *)
{
    // Refused by status alone, before any external entity is opened.
    return XML_STATUS_ERROR; // never read
}

// The Envelope, its Header and Body, and the Body's one element.
static const char *CheckEnvelope(SoapMessage *message, bool *versionMismatch)
{
    // Left at -1 on every early refusal below.
    message->header = -1;
    message->operation = -1;
    if (message->count == 0) return "no envelope";
    const XmlElement &root = message->elements[0];
    // The root's name is checked first, then its namespace: a SOAP 1.1 or unknown namespace sets
    // versionMismatch, for a VersionMismatch fault.
    if (strcmp(root.name, "Envelope") != 0) return "the root element is not an Envelope";
    if (root.ns == Ns::Soap11) {
        *versionMismatch = true;
        return "a SOAP 1.1 envelope; this service speaks SOAP 1.2";
    }
    if (root.ns != Ns::Soap12) {
        *versionMismatch = true;
        return "the Envelope is in no SOAP namespace";
    }
    int body = -1;
    // Elements are in document order, so a Header is accepted only before the Body and only once,
    // and a second Body, or any other child of the Envelope, is refused.
    for (size_t i = 1; i < message->count; ++i) {
        const XmlElement &element = message->elements[i];
        if (element.parent == 0) {
            if (element.ns == Ns::Soap12 && strcmp(element.name, "Header") == 0 && body < 0 && message->header < 0) {
                message->header = static_cast<int>(i);
            } else if (element.ns == Ns::Soap12 && strcmp(element.name, "Body") == 0 && body < 0) {
                body = static_cast<int>(i);
            } else {
                return "the Envelope holds something other than one Header and one Body";
            }
        } else if (body >= 0 && element.parent == body) {
            if (message->operation >= 0) return "the Body holds more than one element";
            message->operation = static_cast<int>(i);
        }
    }
    if (body < 0) return "no Body";
    if (message->operation < 0) return "the Body is empty";
    return nullptr;
}

const char *ParseSoapEnvelope(const char *xml, size_t len, SoapMessage *message, bool *versionMismatch)
{
    *versionMismatch = false;
    // Reset first, so a refused message holds no elements from a previous parse.
    message->count = 0;
    message->attributeCount = 0;
    message->namespaceCount = 0;
    message->poolUsed = 0;
    message->header = -1;
    message->operation = -1;
    // The size limit also keeps the cast of len to int below in range.
    if (len > kMaxEnvelopeBytes) return "envelope too large";

    // Namespace processing on, with kSeparator between URI and local name.
    XML_Parser parser = XML_ParserCreateNS(nullptr, kSeparator);
    if (parser == nullptr) return "out of memory";
    ParseState state = {parser, message, -1, nullptr};
    XML_SetUserData(parser, &state);
    XML_SetElementHandler(parser, OnStart, OnEnd);
    XML_SetCharacterDataHandler(parser, OnText);
    XML_SetStartNamespaceDeclHandler(parser, OnNamespace);
    XML_SetStartDoctypeDeclHandler(parser, OnDoctype);
    XML_SetEntityDeclHandler(parser, OnEntityDecl);
    XML_SetExternalEntityRefHandler(parser, OnExternalEntity);
    XML_SetParamEntityParsing(parser, XML_PARAM_ENTITY_PARSING_NEVER);
    // The whole body in one call, marked as final.
    enum XML_Status status = XML_Parse(parser, xml, static_cast<int>(len), XML_TRUE);
    const char *error = state.error;
    // A reason from Stop wins over expat's status, which a stop also turns into an error.
    if (error == nullptr && status != XML_STATUS_OK) error = "not well-formed XML";
    XML_ParserFree(parser);
    if (error != nullptr) return error;
    return CheckEnvelope(message, versionMismatch);
}

// Descendants follow their parent in document order, so the scan starts just after it and ends at
// the first element no deeper than the parent.
int FindChild(const SoapMessage &message, int parent, Ns ns, const char *name)
{
    if (parent < 0) return -1;
    for (size_t i = static_cast<size_t>(parent) + 1; i < message.count; ++i) {
        const XmlElement &element = message.elements[i];
        if (element.depth <= message.elements[parent].depth) break; // past the parent's end
        // Of those, only direct children are matched; Ns::Other as the wanted namespace accepts
        // any.
        if (element.parent == parent && (ns == Ns::Other || element.ns == ns) && strcmp(element.name, name) == 0)
            return static_cast<int>(i);
    }
    return -1;
}

static bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

const char *ElementText(const SoapMessage &message, int element, size_t *len)
{
    *len = 0;
    // A missing element or one with no text gives "" with length 0.
    if (element < 0 || message.elements[element].text == nullptr) return "";
    const char *text = message.elements[element].text;
    size_t n = message.elements[element].textLen;
    // Trimming only moves the start and shortens the length: "  12 \n" gives "12" with len 2, so
    // the result is not NUL-terminated at len and callers go by len.
    while (n > 0 && IsBlank(*text)) {
        ++text;
        --n;
    }
    while (n > 0 && IsBlank(text[n - 1])) --n;
    *len = n;
    return text;
}

const char *AttributeValue(const SoapMessage &message, int element, const char *name)
{
    if (element < 0) return nullptr;
    const XmlElement &e = message.elements[element];
    // The first attribute with this local name wins.
    for (size_t i = 0; i < e.attributeCount; ++i) {
        const XmlAttribute &attribute = message.attributes[e.firstAttribute + i];
        if (strcmp(attribute.name, name) == 0) return attribute.value;
    }
    return nullptr;
}

bool ResolveTextName(const SoapMessage &message, int element, const char *name, size_t len, Ns *ns,
                     const char **local)
{
    // The prefix is what comes before the first colon within len bytes; the name need not be
    // NUL-terminated. "dn:Device" gives prefix "dn" and local "Device".
    const char *colon = static_cast<const char *>(memchr(name, ':', len));
    size_t prefixLen = colon != nullptr ? static_cast<size_t>(colon - name) : 0;
    *local = colon != nullptr ? colon + 1 : name;
    // The nearest element up to the root that binds the prefix.
    for (int at = element; at >= 0; at = message.elements[at].parent) {
        // Declarations on the element itself are checked before its ancestors'; the latest one
        // recorded is tried first.
        for (size_t i = message.namespaceCount; i-- > 0;) {
            const XmlNamespace &declared = message.namespaces[i];
            if (declared.element == at && strlen(declared.prefix) == prefixLen &&
                memcmp(declared.prefix, name, prefixLen) == 0) {
                *ns = declared.ns;
                return true;
            }
        }
    }
    // An unprefixed name with no default namespace is in none.
    *ns = Ns::Other;
    // A prefix bound nowhere gives false; an unprefixed name gives true with Ns::Other.
    return colon == nullptr;
}
