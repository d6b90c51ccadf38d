/*
 * Lets handler tests run without a web server: BindFakeRequest stores one FakeRequest in a
 * file-level pointer, and the returned callbacks read its CGI variables and body and append the
 * handler's writes to its response. Every callback goes through that pointer, so only one request
 * is bound at a time, and it must outlive the serve call. GetRequest and PostRequest build the
 * usual variable sets, and ServeWithHandlerTable binds its own copy and returns what was written.
 */
#include "tests/support/fake_request.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "service/parameter_table.h"

static FakeRequest *g_bound;

static const char *FakeVar(const char *name)
{
    auto it = g_bound->vars.find(name);
    return it == g_bound->vars.end() ? nullptr : it->second.c_str();
}

static size_t FakeRead(char *buf, size_t size)
{
    // bodyRead never passes body.size(), because each read is capped by this remainder.
    size_t left = g_bound->body.size() - g_bound->bodyRead;
    // A real server would block here, so the test aborts with the method and length instead of
    // returning 0.
    if (left == 0 && g_bound->inputStaysOpen) {
        fprintf(stderr,
                "FakeRequest: %s with CONTENT_LENGTH %s read past the body of an input that stays open (%zu bytes): "
                "a real web server would leave the handler waiting here\n",
                FakeVar("REQUEST_METHOD") ? FakeVar("REQUEST_METHOD") : "(no method)",
                FakeVar("CONTENT_LENGTH") ? FakeVar("CONTENT_LENGTH") : "(none)", g_bound->bodyRead);
        abort();
    }
    size_t n = std::min(size, left);
    // Example: a 10-byte body with maxChunk 4 comes back as reads of 4, 4, 2 and then 0.
    if (g_bound->maxChunk != 0) n = std::min(n, g_bound->maxChunk);
    memcpy(buf, g_bound->body.data() + g_bound->bodyRead, n);
    g_bound->bodyRead += n;
    return n;
}

static size_t FakeReadUnlengthed(char *buf, size_t size)
{
    // A body without a length ends with 0 even when the input stays open, so the abort in FakeRead
    // is not reached.
    return g_bound->bodyRead == g_bound->body.size() ? 0 : FakeRead(buf, size);
}

static void FakeWrite(const char *text, size_t len)
{
    g_bound->response.append(text, len);
}

RequestIo BindFakeRequest(FakeRequest *request)
{
    g_bound = request;
    return RequestIo{{FakeVar, FakeRead, FakeReadUnlengthed}, FakeWrite};
}

FakeRequest GetRequest(const std::string &query)
{
    FakeRequest r;
    r.vars = {{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", query}, {"CONTENT_LENGTH", "0"}};
    return r;
}

FakeRequest PostRequest(const std::string &body, const std::string &query)
{
    FakeRequest r;
    r.vars = {{"REQUEST_METHOD", "POST"},
              {"QUERY_STRING", query},
              {"CONTENT_TYPE", "application/x-www-form-urlencoded"},
              {"CONTENT_LENGTH", std::to_string(body.size())}};
    r.body = body;
    return r;
}

std::string ServeWithHandlerTable(FakeRequest request)
{
    // The address of the by-value copy is bound, and its response is read once ServeRequest
    // returns.
    ServeRequest(BindFakeRequest(&request), allSDKdefine, std::size(allSDKdefine));
    return request.response;
}
