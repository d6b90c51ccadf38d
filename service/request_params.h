// The request's parameters: name/value pairs from the query string and,
// for an urlencoded POST, the body, in request order. '+' and %XX are
// decoded in names and values; a malformed % sequence stays as it is.
#pragma once

#include <cstddef>

#include "service/request_io.h"

inline constexpr size_t kMaxQueryBytes = 16 * 1024;
inline constexpr size_t kMaxBodyBytes = 16 * 1024;
inline constexpr size_t kMaxPairs = 1000;

struct ParamList;

// One step of a walk. Each delivered name and value points into the list's
// decoded text, NUL-terminated there, and stays valid until the list is
// released; the lengths are the decoded ones, which exceed strlen() when a
// %00 was decoded.
struct ParamCursor {
    const char *name;
    size_t nameLen;
    const char *value;
    size_t valueLen;
    size_t next; // zero before the first step
};

// Null when the request is refused; *refusal then says why, and what was
// left of the body has been read off: CONTENT_LENGTH bytes, or without a
// length, a body in a transfer coding as far as it comes; never more than
// kMaxBodyBytes, and never a byte past the body. Only GET and POST are
// served.
ParamList *ParamListParse(const RequestSource &source, Refusal *refusal);

size_t ParamListCount(const ParamList *list);
// False when no pair is left.
bool ParamListNext(const ParamList *list, ParamCursor *cursor);
void ParamListFree(ParamList *list);
