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
    // How much of the input the handler takes: a served POST's body; before
    // a refusal what CONTENT_LENGTH announces (no more than the body limit)
    // as far as the input goes; never a byte past the announced body, where
    // a web server that leaves the input open would keep it waiting.
    size_t bodyRead = 0;
};

ModelOutcome ModelRequest(const ModelInput &in);

// A decoded pair reaches the parameter table only when both texts fit in
// 127 characters and hold no NUL.
bool ModelFits(const std::string &name, const std::string &value);

// Whether a text holds a byte 0x01-0x1F or 0x7F: such a value is never
// passed on to the camera as text.
bool ModelHasControl(const std::string &text);

bool SameIgnoringCase(const std::string &a, const std::string &b);
