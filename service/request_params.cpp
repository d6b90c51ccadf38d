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

// The body's length as CONTENT_LENGTH gives it, no more than the body
// limit; false when it gives no number.
static bool BodyLength(const RequestSource &source, size_t *length)
{
    const Refusal *bad = ParseContentLength(Var(source, "CONTENT_LENGTH"), length);
    if (bad != nullptr && bad != &kBodyTooLarge) return false;
    if (*length > kMaxBodyBytes) *length = kMaxBodyBytes;
    return true;
}

// Reads what is left of the body and drops it: before a refusal, so that a
// web server that finds a CGI program's input unread when it exits
// (Apache's mod_cgid) does not reset the connection and lose the answer.
// Never past the body, nor past the body limit: several servers leave a
// CGI program's input open after the request (the client's connection, or
// a pipe they keep), and a read there would wait for good. Without a
// length, a body in a transfer coding (HTTP_TRANSFER_ENCODING: Apache
// decodes a chunked body and hands it on without a length) is read as far
// as it comes but never waited for (uwsgi passes the coding on and never
// sends the body); with neither, there is no body.
static void DiscardBody(const RequestSource &source, size_t alreadyRead)
{
    size_t left = 0;
    size_t (*read)(char *, size_t) = source.read_body;
    size_t length = 0;
    if (BodyLength(source, &length)) {
        left = length > alreadyRead ? length - alreadyRead : 0;
    } else if (*Var(source, "HTTP_TRANSFER_ENCODING") != '\0') {
        left = kMaxBodyBytes;
        read = source.read_unlengthed;
    }
    char sink[1024];
    while (left > 0) {
        size_t n = read(sink, left < sizeof sink ? left : sizeof sink);
        if (n == 0) return;
        left -= n;
    }
}

// The request's pairs in *list, or the refusal; *bodyRead says how much of
// the body it took (all of it, once it tried: a body cut short has met the
// input's end).
static const Refusal *ParseRequest(const RequestSource &source, ParamList **list, size_t *bodyRead)
{
    // Anything else (HEAD, OPTIONS, a preflight) must not move the camera.
    const char *method = Var(source, "REQUEST_METHOD");
    bool post = strcmp(method, "POST") == 0;
    if (!post && strcmp(method, "GET") != 0) return &kBadMethod;

    const char *query = Var(source, "QUERY_STRING");
    size_t queryLen = strlen(query);
    if (queryLen > kMaxQueryBytes) return &kQueryTooLong;

    // Only an urlencoded POST carries parameters in its body; cookies and
    // other bodies never do.
    size_t bodyLen = 0;
    if (post) {
        const Refusal *bad = ParseContentLength(Var(source, "CONTENT_LENGTH"), &bodyLen);
        if (bad == nullptr && bodyLen > 0 && !IsUrlEncoded(Var(source, "CONTENT_TYPE"))) bad = &kBadType;
        if (bad != nullptr) return bad;
    }

    char *body = nullptr;
    if (bodyLen > 0) {
        body = static_cast<char *>(malloc(bodyLen));
        if (body == nullptr) return &kNoMemory;
        *bodyRead = bodyLen;
        const Refusal *bad = ReadBody(source, body, bodyLen);
        if (bad != nullptr) {
            free(body);
            return bad;
        }
    }

    const Refusal *bad = nullptr;
    size_t pairs = CountPairs(query, queryLen) + CountPairs(body != nullptr ? body : "", bodyLen);
    if (pairs > kMaxPairs) {
        bad = &kTooManyPairs;
    } else {
        // Decoding never lengthens a text; each pair adds two NULs at most.
        size_t textSize = queryLen + bodyLen + 2 * pairs;
        *list = static_cast<ParamList *>(malloc(sizeof(ParamList) + pairs * sizeof(ParamPair) + textSize));
        if (*list == nullptr) {
            bad = &kNoMemory;
        } else {
            (*list)->count = 0;
            (*list)->pairs = reinterpret_cast<ParamPair *>(*list + 1);
            (*list)->text = reinterpret_cast<char *>((*list)->pairs + pairs);
            memset((*list)->text, 0, textSize);
            size_t used = 0;
            AddPairs(*list, &used, query, queryLen);
            if (body != nullptr) AddPairs(*list, &used, body, bodyLen);
        }
    }
    free(body);
    return bad;
}

ParamList *ParamListParse(const RequestSource &source, Refusal *refusal)
{
    ParamList *list = nullptr;
    size_t bodyRead = 0;
    const Refusal *bad = ParseRequest(source, &list, &bodyRead);
    if (bad == nullptr) return list;
    DiscardBody(source, bodyRead);
    *refusal = *bad;
    return nullptr;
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
