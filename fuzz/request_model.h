// What the handler should make of a request, worked out independently of
// the parser: the refusal it earns, or the decoded pairs in request order.
// The fuzz target compares the real handler's answer and traces with it.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

struct ModelInput {
    std::optional<std::string> method, contentType, contentLength, query;
    std::string body; // everything the client sends; only CONTENT_LENGTH bytes count
};

struct ModelOutcome {
    std::string status; // empty when the request is served
    std::string reason;
    std::vector<std::pair<std::string, std::string>> pairs; // decoded, NULs kept
};

ModelOutcome ModelRequest(const ModelInput &in);

// The parameter name a decoded pair is handed to, or null when the pair is
// skipped (too long, holds a NUL) or matches no parameter.
const char *ModelTarget(const std::string &name, const std::string &value);
