// A SOAP request, parsed by expat into a small fixed tree: every element's
// namespace, local name, attributes and text. Bounded: the envelope's size,
// its depth, the number of elements and the text kept; a document type
// declaration (and with it every entity) is refused outright, so no
// external entity is ever read and no entity is ever expanded.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr size_t kMaxEnvelopeBytes = 16 * 1024; // the request body
inline constexpr int kMaxXmlDepth = 12;                  // elements inside one another
inline constexpr size_t kMaxElements = 200;
inline constexpr size_t kMaxAttributes = 400;
inline constexpr size_t kMaxTextBytes = 512; // one element's text
inline constexpr size_t kMaxNamespaceDeclarations = 100;

// The namespaces the service and its discovery tell apart; anything else is
// Other.
enum class Ns : uint8_t {
    Other,
    Soap12,
    Soap11,
    Device,
    Media,
    Ptz,
    Schema,
    Wsse,
    Wsu,
    Addressing, // the addressing of discovery's messages
    Discovery,
    Network, // the type a camera is found by
};

struct XmlAttribute {
    const char *name; // local name
    const char *value;
};

// A prefix bound on an element ("" for the default namespace), for the
// names in a text (a discovery probe's types).
struct XmlNamespace {
    int element;
    const char *prefix;
    Ns ns;
};

struct XmlElement {
    Ns ns;
    const char *name; // local name
    int parent;       // -1 for the root
    int depth;        // the root is 0
    size_t firstAttribute, attributeCount;
    const char *text; // the character data directly inside, NUL-terminated
    size_t textLen;
};

struct SoapMessage {
    XmlElement elements[kMaxElements];
    size_t count;
    XmlAttribute attributes[kMaxAttributes];
    size_t attributeCount;
    XmlNamespace namespaces[kMaxNamespaceDeclarations];
    size_t namespaceCount;
    // Names, values, prefixes and texts, NUL-terminated; never more than the
    // envelope itself plus a NUL each.
    char pool[2 * kMaxEnvelopeBytes + 4 * (kMaxElements + kMaxAttributes + kMaxNamespaceDeclarations)];
    size_t poolUsed;
    int header;    // the Header element, or -1
    int operation; // the one element inside the Body, or -1
};

// Why an envelope is refused; null when it was taken.
struct ParseRefusal {
    bool versionMismatch; // a SOAP 1.1 envelope
    const char *reason;
};

// Parses `len` bytes. Null on success; otherwise why not (the message is
// then not to be used).
const char *ParseSoapEnvelope(const char *xml, size_t len, SoapMessage *message, bool *versionMismatch);

// The first child of `parent` with this namespace and local name; -1 when
// there is none. Ns::Other matches any namespace.
int FindChild(const SoapMessage &message, int parent, Ns ns, const char *name);

// The element's text with the blanks around it taken off; `len` gets its
// length. Never null.
const char *ElementText(const SoapMessage &message, int element, size_t *len);

// An attribute's value by local name, or null.
const char *AttributeValue(const SoapMessage &message, int element, const char *name);

// The namespace of a name written in `element`'s text ("dn:Device", or
// unprefixed for the default namespace), `len` bytes; `local` gets the part
// after the prefix. False when its prefix is bound nowhere up to the root.
bool ResolveTextName(const SoapMessage &message, int element, const char *name, size_t len, Ns *ns,
                     const char **local);
