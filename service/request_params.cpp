#include "service/request_params.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <strings.h>

struct ParamPair {
    size_t nameAt, nameLen, valueAt, valueLen; // offsets into the list's text
};

// One allocation: the header, then the pairs, then the decoded text.
struct ParamList {
    size_t count;
    ParamPair *pairs;
    char *text;
};

static constexpr char kUrlEncoded[] = "application/x-www-form-urlencoded";

static const Refusal kBadMethod = {"405 Method Not Allowed", "method not allowed"};
static const Refusal kNoLength = {"411 Length Required", "content length required"};
static const Refusal kQueryTooLong = {"414 URI Too Long", "query string too long"};
static const Refusal kTooManyPairs = {"413 Content Too Large", "too many parameters"};
static const Refusal kBodyTooLarge = {"413 Content Too Large", "request body too large"};
static const Refusal kBadLength = {"400 Bad Request", "invalid content length"};
static const Refusal kShortBody = {"400 Bad Request", "request body incomplete"};
static const Refusal kBadType = {"415 Unsupported Media Type", "unsupported content type"};
static const Refusal kNoMemory = {"503 Service Unavailable", "out of memory"};

static const char *Var(const RequestSource &source, const char *name)
{
    const char *value = source.get_var(name);
    return value != nullptr ? value : "";
}

// The media type alone, parameters such as "; charset=UTF-8" allowed.
static bool IsUrlEncoded(const char *contentType)
{
    size_t n = sizeof kUrlEncoded - 1;
    if (strncasecmp(contentType, kUrlEncoded, n) != 0) return false;
    char after = contentType[n];
    return after == '\0' || after == ';' || after == ' ' || after == '\t';
}

// CONTENT_LENGTH of a POST. Without one, the body's parameters could not
// be read and the request would turn into a position report. Anything but
// digits is refused; a value past the limit is reported as such without
// the body being read.
static const Refusal *ParseContentLength(const char *text, size_t *length)
{
    *length = 0;
    if (*text == '\0') return &kNoLength;
    for (const char *p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return &kBadLength;
        if (*length <= kMaxBodyBytes) *length = *length * 10 + static_cast<size_t>(*p - '0');
    }
    return *length > kMaxBodyBytes ? &kBodyTooLarge : nullptr;
}

static const Refusal *ReadBody(const RequestSource &source, char *body, size_t length)
{
    size_t got = 0;
    while (got < length) {
        size_t n = source.read_body(body + got, length - got);
        if (n == 0) return &kShortBody;
        got += n;
    }
    return nullptr;
}

static size_t CountPairs(const char *s, size_t len)
{
    size_t count = 0;
    bool inPair = false;
    for (size_t i = 0; i < len; ++i) {
        if (s[i] == '&') {
            inPair = false;
        } else if (!inPair) {
            inPair = true;
            ++count;
        }
    }
    return count;
}

static int HexDigit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes s[0..len) to out; returns the decoded length (never more than len).
static size_t Decode(const char *s, size_t len, char *out)
{
    size_t n = 0;
    for (size_t i = 0; i < len; ++i) {
        if (s[i] == '+') {
            out[n++] = ' ';
        } else if (s[i] == '%' && i + 2 < len && HexDigit(s[i + 1]) >= 0 && HexDigit(s[i + 2]) >= 0) {
            out[n++] = static_cast<char>(HexDigit(s[i + 1]) * 16 + HexDigit(s[i + 2]));
            i += 2;
        } else {
            out[n++] = s[i];
        }
    }
    return n;
}

// Splits s[0..len) at '&' into pairs, appended to the list.
static void AddPairs(ParamList *list, size_t *textUsed, const char *s, size_t len)
{
    size_t start = 0;
    while (start < len) {
        const char *amp = static_cast<const char *>(memchr(s + start, '&', len - start));
        size_t end = amp != nullptr ? static_cast<size_t>(amp - s) : len;
        if (end > start) {
            const char *pair = s + start;
            size_t pairLen = end - start;
            const char *eq = static_cast<const char *>(memchr(pair, '=', pairLen));
            size_t rawNameLen = eq != nullptr ? static_cast<size_t>(eq - pair) : pairLen;
            ParamPair &p = list->pairs[list->count++];
            p.nameAt = *textUsed;
            p.nameLen = Decode(pair, rawNameLen, list->text + *textUsed);
            *textUsed += p.nameLen + 1; // room for the terminating NUL
            p.valueAt = *textUsed;
            p.valueLen = eq != nullptr ? Decode(eq + 1, pairLen - rawNameLen - 1, list->text + *textUsed) : 0;
            *textUsed += p.valueLen + 1;
        }
        start = end + 1;
    }
}

ParamList *ParamListParse(const RequestSource &source, Refusal *refusal)
{
    // Anything else (HEAD, OPTIONS, a preflight) must not move the camera.
    const char *method = Var(source, "REQUEST_METHOD");
    bool post = strcmp(method, "POST") == 0;
    if (!post && strcmp(method, "GET") != 0) {
        *refusal = kBadMethod;
        return nullptr;
    }

    const char *query = Var(source, "QUERY_STRING");
    size_t queryLen = strlen(query);
    if (queryLen > kMaxQueryBytes) {
        *refusal = kQueryTooLong;
        return nullptr;
    }

    // Only an urlencoded POST carries parameters in its body; cookies and
    // other bodies never do.
    size_t bodyLen = 0;
    if (post) {
        const Refusal *bad = ParseContentLength(Var(source, "CONTENT_LENGTH"), &bodyLen);
        if (bad == nullptr && bodyLen > 0 && !IsUrlEncoded(Var(source, "CONTENT_TYPE"))) bad = &kBadType;
        if (bad != nullptr) {
            *refusal = *bad;
            return nullptr;
        }
    }

    char *body = nullptr;
    if (bodyLen > 0) {
        body = static_cast<char *>(malloc(bodyLen));
        const Refusal *bad = body == nullptr ? &kNoMemory : ReadBody(source, body, bodyLen);
        if (bad != nullptr) {
            free(body);
            *refusal = *bad;
            return nullptr;
        }
    }

    size_t pairs = CountPairs(query, queryLen) + CountPairs(body != nullptr ? body : "", bodyLen);
    ParamList *list = nullptr;
    if (pairs > kMaxPairs) {
        *refusal = kTooManyPairs;
    } else {
        // Decoding never lengthens a text; each pair adds two NULs at most.
        size_t textSize = queryLen + bodyLen + 2 * pairs;
        list = static_cast<ParamList *>(malloc(sizeof(ParamList) + pairs * sizeof(ParamPair) + textSize));
        if (list == nullptr) {
            *refusal = kNoMemory;
        } else {
            list->count = 0;
            list->pairs = reinterpret_cast<ParamPair *>(list + 1);
            list->text = reinterpret_cast<char *>(list->pairs + pairs);
            memset(list->text, 0, textSize);
            size_t used = 0;
            AddPairs(list, &used, query, queryLen);
            if (body != nullptr) AddPairs(list, &used, body, bodyLen);
        }
    }
    free(body);
    return list;
}

void DiscardBody(const RequestSource &source)
{
    char sink[1024];
    for (size_t total = 0; total < kMaxBodyBytes;) {
        size_t left = kMaxBodyBytes - total;
        size_t n = source.read_body(sink, left < sizeof sink ? left : sizeof sink);
        if (n == 0) return;
        total += n;
    }
}

size_t ParamListCount(const ParamList *list)
{
    return list->count;
}

bool ParamListNext(const ParamList *list, ParamCursor *cursor)
{
    if (cursor->next >= list->count) return false;
    const ParamPair &p = list->pairs[cursor->next++];
    cursor->name = list->text + p.nameAt;
    cursor->nameLen = p.nameLen;
    cursor->value = list->text + p.valueAt;
    cursor->valueLen = p.valueLen;
    return true;
}

void ParamListFree(ParamList *list)
{
    free(list);
}
