// A request as the tests make it: CGI variables, a body, and a response
// collected from the handler's writes.
#pragma once

#include <map>
#include <string>

#include "service/request_io.h"

struct FakeRequest {
    std::map<std::string, std::string> vars;
    std::string body;
    size_t bodyRead = 0;
    size_t maxChunk = 0; // when non-zero, the body arrives in pieces this small
    // The input stays open after the body, as some web servers leave it: a
    // read past the body would wait for good, and stops the test instead;
    // a read of a body without a length finds nothing more (its wait ends).
    bool inputStaysOpen = false;
    std::string response;
};

// Binds `request` and returns the I/O that ServeRequest reads and writes.
RequestIo BindFakeRequest(FakeRequest *request);

// GET with the given query string.
FakeRequest GetRequest(const std::string &query);
// POST of an urlencoded body (plus an optional query string).
FakeRequest PostRequest(const std::string &body, const std::string &query = "");

// Serves `request` with the handler's own parameter table; returns the answer.
std::string ServeWithHandlerTable(FakeRequest request);
