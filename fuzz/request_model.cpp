/*
 * Works out, apart from the real parser, what the request handler should answer for a given
 * request. ModelRequest calls RefusalOrPairs, which checks the method, the query length and, for
 * POST, the announced length, media type and body. It then splits query and body into decoded
 * name/value pairs. On a refusal, ModelRequest replaces bodyRead with the announced body length,
 * cut to what the input holds. ModelFits and ModelHasControl judge single decoded pairs after
 * that.
 */
#include "fuzz/request_model.h"

#include <algorithm>
#include <cctype>

// The limits are facts the handler defines once; the model's own work is
// how a request is measured against them.
#include "service/request_params.h"

static constexpr size_t kQueryLimit = kMaxQueryBytes;
static constexpr size_t kBodyLimit = kMaxBodyBytes;
static constexpr size_t kPairLimit = kMaxPairs;
// Longest name or value, in bytes, that ModelFits accepts.
static constexpr size_t kLongestText = 127;

// A refusal carries no pairs and a bodyRead of 0; ModelRequest fills in bodyRead afterwards.
static ModelOutcome Refused(const char *status, const char *reason)
{
    return ModelOutcome{status, reason, {}, 0};
}

// The body CONTENT_LENGTH announces, when it is a number, up to the limit.
static size_t AnnouncedBody(const std::optional<std::string> &length)
{
    // A missing or empty CONTENT_LENGTH announces no body.
    if (!length || length->empty()) return 0;
    size_t announced = 0;
    for (char c : *length) {
        // One non-digit voids the whole value, so "12a" counts as 0, not 12.
        if (!isdigit(static_cast<unsigned char>(c))) return 0;
        // Clamping after every digit keeps the sum at the limit however many digits follow, e.g.
        // "007" gives 7.
        announced = std::min<size_t>(announced * 10 + static_cast<size_t>(c - '0'), kBodyLimit);
    }
    return announced;
}

bool SameIgnoringCase(const std::string &a, const std::string &b)
{
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (tolower(static_cast<unsigned char>(a[i])) != tolower(static_cast<unsigned char>(b[i]))) return false;
    return true;
}

static bool IsUrlEncoded(const std::string &type)
{
    const std::string media = "application/x-www-form-urlencoded";
    // Case-insensitive prefix match, so "Application/X-WWW-Form-Urlencoded" also passes.
    if (type.size() < media.size() || !SameIgnoringCase(type.substr(0, media.size()), media)) return false;
    if (type.size() == media.size()) return true;
    char after = type[media.size()];
    // Only a parameter or whitespace may follow the media type: "…urlencoded; charset=utf-8"
    // passes, "…urlencodedx" does not.
    return after == ';' || after == ' ' || after == '\t';
}

static int Hex(char c)
{
    if (isdigit(static_cast<unsigned char>(c))) return c - '0';
    c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    // Returns 0-15 for a hex digit of either case, -1 otherwise.
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

static std::string Decoded(const std::string &s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out += ' ';
        } else if (s[i] == '%' && i + 2 < s.size() && Hex(s[i + 1]) >= 0 && Hex(s[i + 2]) >= 0) {
            out += static_cast<char>(Hex(s[i + 1]) * 16 + Hex(s[i + 2]));
            // Skips the two digits just consumed.
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

static void Split(const std::string &s, std::vector<std::pair<std::string, std::string>> &pairs)
{
    size_t start = 0;
    // Using <= lets a text ending in '&' reach a final empty piece, which is then skipped:
    // "a=1&&b" gives (a,"1") and (b,"").
    while (start <= s.size()) {
        size_t amp = s.find('&', start);
        std::string piece = s.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
        if (!piece.empty()) {
            size_t eq = piece.find('=');
            if (eq == std::string::npos)
                pairs.emplace_back(Decoded(piece), "");
            else
                pairs.emplace_back(Decoded(piece.substr(0, eq)), Decoded(piece.substr(eq + 1)));
        }
        if (amp == std::string::npos) break;
        start = amp + 1;
    }
}

static ModelOutcome RefusalOrPairs(const ModelInput &in)
{
    std::string method = in.method.value_or("");
    // The match is case-sensitive; a missing method becomes "" and is refused too.
    if (method != "GET" && method != "POST") return Refused("405 Method Not Allowed", "method not allowed");

    std::string query = in.query.value_or("");
    // The raw, still-encoded query is measured.
    if (query.size() > kQueryLimit) return Refused("414 URI Too Long", "query string too long");

    std::string body;
    if (method == "POST") {
        std::string length = in.contentLength.value_or("");
        // A POST with no CONTENT_LENGTH is refused even if a body was sent.
        if (length.empty()) return Refused("411 Length Required", "content length required");
        size_t bodyLen = 0;
        for (char c : length) {
            // Digits are checked before size, so an invalid length gives 400 even when it is also
            // huge.
            if (!isdigit(static_cast<unsigned char>(c))) return Refused("400 Bad Request", "invalid content length");
            // Clamping one past the limit makes any oversized number, however long, end above
            // kBodyLimit and get 413, with no overflow.
            bodyLen = std::min<size_t>(bodyLen * 10 + static_cast<size_t>(c - '0'), kBodyLimit + 1);
        }
        if (bodyLen > kBodyLimit) return Refused("413 Content Too Large", "request body too large");
        // An empty body needs no content type.
        if (bodyLen > 0 && !IsUrlEncoded(in.contentType.value_or("")))
            return Refused("415 Unsupported Media Type", "unsupported content type");
        if (in.body.size() < bodyLen) return Refused("400 Bad Request", "request body incomplete");
        // Bytes past the announced length are ignored.
        body = in.body.substr(0, bodyLen);
    }

    ModelOutcome served;
    // Query pairs come first, then body pairs, each in their written order.
    Split(query, served.pairs);
    Split(body, served.pairs);
    // Counted after splitting, so empty pieces between '&' do not count.
    if (served.pairs.size() > kPairLimit) return Refused("413 Content Too Large", "too many parameters");
    // A served GET reads nothing, since body stays empty.
    served.bodyRead = body.size();
    return served;
}

ModelOutcome ModelRequest(const ModelInput &in)
{
    ModelOutcome outcome = RefusalOrPairs(in);
    // If length is "500" and the input holds 200 bytes, bodyRead is 200 (given a body limit of at
    // least 500); if the length is not a number, it is 0.
    if (!outcome.status.empty()) outcome.bodyRead = std::min(AnnouncedBody(in.contentLength), in.body.size());
    return outcome;
}

bool ModelFits(const std::string &name, const std::string &value)
{
    bool fits = name.size() <= kLongestText && value.size() <= kLongestText;
    return fits && name.find('\0') == std::string::npos && value.find('\0') == std::string::npos;
}

bool ModelHasControl(const std::string &text)
{
    // NUL (0x00) is not counted but tab (0x09) is; bytes 0x80 and above are not.
    for (unsigned char c : text)
        if ((c >= 0x01 && c <= 0x1f) || c == 0x7f) return true;
    return false;
}
