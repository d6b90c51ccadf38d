// The handler as a FastCGI responder, one process serving request after
// request, as every FastCGI-level test drives it: the process and fault
// tests through the fixture, the long-life run through its checks.
#pragma once

#include "fcgi_client.h"
#include "process_fixture.h"

#include <future>
#include <string>
#include <vector>

// "" when `response` is a request completed normally (END_REQUEST, request
// complete, application status 0, nothing on its error stream) whose output
// is exactly `out`; otherwise what differs, for a failure message.
std::string answer_fault(const FcgiResponse& response, const std::string& out);

void expect_answer(const FcgiResponse& response, const std::string& out);

// One GET and what it must do.
struct Step {
    std::string query;
    std::string response;
    std::vector<std::string> datagrams;
    std::vector<int32_t> zoom_levels;
};

class FcgiTest : public ProcessTest {
protected:
    void TearDown() override;

    // Starts the handler on path("handler.sock") with `env`, or with the
    // camera's settings when `env` is empty; `ignored_signals` as its
    // starter left them.
    void start(std::vector<std::string> env = {}, bool fresh_ipc_namespace = false,
               const std::vector<int>& ignored_signals = {});

    // One request on a connection of its own.
    FcgiResponse call(const FcgiRequest& request);
    FcgiResponse call(const CgiRequest& request) { return call(fcgi_request(request)); }
    FcgiResponse get(const std::string& query) { return call(get_request(query)); }

    // The GET on a thread of its own, for a request that is to wait. A test
    // that fails half-way returns at once: the handler is killed before
    // anyone waits for the answer.
    std::shared_future<FcgiResponse> get_later(const std::string& query);

    // Each step's GET on a connection of its own, in order: its answer, and
    // what the camera received for it.
    void run_steps(const std::vector<Step>& steps);

    // The descriptors the handler holds while it waits for the next request
    // on one kept-open connection. Every earlier connection is closed by then
    // (the kit closes one before it accepts the next), so the count is exact
    // without waiting. The request it sends, an unknown name, changes nothing.
    int fd_count();

    // "" while the handler runs; once it has ended, how.
    std::string gone() { return handler_gone(handler); }

    // Waits until the handler sits blocked in system call `number` (the
    // zoom queue's send, the configuration socket's send), named `what` in
    // a failure; "" once it does, else why not (it ended, or the limit passed).
    std::string blocked_in(long number, const std::string& what);

    // Nothing reached the handler's own stdout or stderr.
    void expect_quiet();

    // The handler's own stderr collected so far.
    std::string handler_stderr();

    FcgiHandler handler;

private:
    std::vector<std::shared_future<FcgiResponse>> pending_;
};
