// The request's parameters: name/value pairs from the query string and,
// for an urlencoded POST, the body, in request order. '+' and %XX are
// decoded in names and values; a malformed % sequence stays as it is.
#pragma once

#include <cstddef>

inline constexpr size_t kMaxQueryBytes = 16 * 1024;
inline constexpr size_t kMaxBodyBytes = 16 * 1024;
inline constexpr size_t kMaxPairs = 1000;

// Where a request comes from: its CGI variables and its body stream.
struct RequestSource {
    const char *(*get_var)(const char *name); // null when unset
    size_t (*read_body)(char *buf, size_t size); // 0 at end of body
};

// Why a request could not be parsed: an HTTP status and a one-line reason.
struct ParseFailure {
    const char *status; // e.g. "413 Content Too Large"
    const char *reason;
};

struct ParamList;

// One step of a walk. Each delivered name and value is a fresh,
// NUL-terminated copy that the caller releases with free(); the lengths are
// the decoded ones, which exceed strlen() when a %00 was decoded.
struct ParamCursor {
    char *name;
    size_t nameLen;
    char *value;
    size_t valueLen;
    size_t next; // zero before the first step
};

// Null when the request is refused; *failure then says why.
ParamList *ParamListParse(const RequestSource &source, ParseFailure *failure);
size_t ParamListCount(const ParamList *list);
// False when no pair is left (or a copy could not be made).
bool ParamListNext(const ParamList *list, ParamCursor *cursor);
void ParamListFree(ParamList *list);
