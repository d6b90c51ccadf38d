/*
 * Checks and drives one FastCGI handler process per test: answer_fault gathers every way a
 * response differs from a normal completion with the expected output, and expect_answer turns that
 * into a test expectation. FcgiTest starts the handler on a socket in the test's directory and
 * sends each request on a new connection, bounded by the run timeout. Requests that must wait run
 * on async threads, and their futures stay in pending_ until TearDown. TearDown kills the handler
 * before it drops those futures, so every thread gets an answer and none of them blocks the
 * fixture's end.
 */
#include "fcgi_fixture.h"

std::string answer_fault(const FcgiResponse& response, const std::string& out)
{
    std::string fault;
    // Joins faults with "; ", so two faults read "a; b".
    auto add = [&](const std::string& what) { fault += (fault.empty() ? "" : "; ") + what; };
    // The application and protocol status checks below only apply after an END_REQUEST, because
    // both values come from that record.
    if (!response.ended)
        add("no END_REQUEST (" + response.problem + ")");
    else if (!response.problem.empty())
        add(response.problem);
    if (response.out != out)
        add("answered \"" + escaped(response.out) + "\", expected \"" + escaped(out) + "\"");
    if (!response.err.empty())
        add("error stream \"" + escaped(response.err) + "\"");
    if (response.ended && response.app_status != 0)
        add("application status " + std::to_string(response.app_status));
    if (response.ended && response.protocol_status != kFcgiRequestComplete)
        add("protocol status " + std::to_string(response.protocol_status));
    return fault;
}

void expect_answer(const FcgiResponse& response, const std::string& out)
{
    std::string fault = answer_fault(response, out);
    EXPECT_TRUE(fault.empty()) << fault;
}

void FcgiTest::TearDown()
{
    // Killing comes first: pending_ may hold the last reference to an async future, and dropping
    // it waits for its thread, which only returns once the handler is gone.
    kill_children();
    pending_.clear();
    close_fd(handler.out);
    close_fd(handler.err);
    ProcessTest::TearDown();
}

void FcgiTest::start(std::vector<std::string> env, bool fresh_ipc_namespace, const std::vector<int>& ignored_signals)
{
    // An empty `env` always means the camera's settings, so this fixture cannot start the handler
    // with an empty environment.
    if (env.empty())
        env = camera_env();
    ASSERT_TRUE(start_fcgi_handler(handler, path("handler.sock"), env, fresh_ipc_namespace, ignored_signals));
}

FcgiResponse FcgiTest::call(const FcgiRequest& request)
{
    return fcgi_call(handler.socket_path, request, deadline_for("the handler's answer", kRunTimeout));
}

std::shared_future<FcgiResponse> FcgiTest::get_later(const std::string& query)
{
    // `query` is captured by value because the thread can outlive the caller's string. The shared
    // future is copied, so both the caller and pending_ hold it.
    pending_.push_back(std::async(std::launch::async, [this, query] { return get(query); }).share());
    return pending_.back();
}

void FcgiTest::run_steps(const std::vector<Step>& steps)
{
    for (size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE("step " + std::to_string(i) + ": " + steps[i].query);
        expect_answer(get(steps[i].query), steps[i].response);
        expect_effects(steps[i].datagrams, steps[i].zoom_levels);
    }
}

int FcgiTest::fd_count()
{
    // keep_conn leaves the connection open after the answer. The count is taken while the handler
    // waits on it, and only then is the descriptor closed.
    int fd = fcgi_connect(handler.socket_path);
    FcgiRequest request = fcgi_request(get_request("foo=1"));
    request.keep_conn = true;
    std::string fault =
        answer_fault(fcgi_exchange(fd, request, deadline_for("the answer to count descriptors by", kRunTimeout)), kOk);
    int count = open_fd_count(handler.pid);
    close_fd(fd);
    EXPECT_TRUE(fault.empty()) << "while counting descriptors: " << fault << " " << gone();
    // -1 when the request itself failed, so a bad count is not mistaken for a real one.
    return fault.empty() ? count : -1;
}

std::string FcgiTest::blocked_in(long number, const std::string& what)
{
    return wait_blocked_in(handler.pid, number, deadline_for("the handler to wait in " + what, kRunTimeout));
}

void FcgiTest::expect_quiet()
{
    collect_output(handler);
    EXPECT_EQ(handler.out_text, "");
    EXPECT_EQ(handler.err_text, "");
}

std::string FcgiTest::handler_stderr()
{
    collect_output(handler);
    return handler.err_text;
}
