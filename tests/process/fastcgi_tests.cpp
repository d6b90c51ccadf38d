// The handler as a FastCGI responder on a listening socket at fd 0, as a web
// server or spawn-fcgi starts it: one process, many requests.
#include "fcgi_client.h"
#include "process_fixture.h"

#include <csignal>
#include <sys/socket.h>
#include <sys/wait.h>

namespace {

class FcgiTest : public ProcessTest {
protected:
    void start(bool fresh_ipc_namespace = false)
    {
        ASSERT_TRUE(start_fcgi_handler(handler, path("handler.sock"), camera_env(), fresh_ipc_namespace));
    }

    FcgiResponse get(const std::string& query) { return fcgi_get(handler.socket_path, query); }

    // Nothing reached the handler's own stdout or stderr.
    void expect_quiet()
    {
        collect_output(handler);
        EXPECT_EQ(handler.out_text, "");
        EXPECT_EQ(handler.err_text, "");
    }

    FcgiHandler handler;
};

void expect_answer(const FcgiResponse& response, const std::string& out)
{
    EXPECT_TRUE(response.ended) << response.problem;
    EXPECT_EQ(response.problem, "");
    EXPECT_EQ(response.out, out);
    EXPECT_EQ(response.err, "");
    EXPECT_EQ(response.app_status, 0u);
    EXPECT_EQ(response.protocol_status, kFcgiRequestComplete);
}

struct Step {
    std::string query;
    std::string response;
    std::vector<std::string> datagrams;
    std::vector<int32_t> zoom_levels;
};

void expect_effects(FakeCamera& camera, const Step& step)
{
    std::vector<std::string> datagrams = fake_camera_take(camera);
    EXPECT_EQ(datagrams, step.datagrams) << "received:\n" << shown(datagrams) << "expected:\n" << shown(step.datagrams);
    std::vector<QueueMessage> messages = zoom_queue_take();
    ASSERT_EQ(messages.size(), step.zoom_levels.size());
    for (size_t i = 0; i < messages.size(); ++i) {
        EXPECT_EQ(messages[i].bytes, zoom_message(step.zoom_levels[i]));
        EXPECT_EQ(messages[i].priority, 10u);
    }
}

TEST_F(FcgiTest, StoredPanTextsCarryOverRequests)
{
    ASSERT_TRUE(fake_camera_set_record(camera, 0, 0, 0));
    start();
    const Step steps[] = {
        {"pan=90000", kOk, {}, {}},
        {"tilt=-45000", kOk, {absolute_move("90.000000,45.000000")}, {}},
        {"panby=120", kOk, {}, {}},
        {"", report_response("0", "90000", "0"), zoom_stop(), {}},
        {"tiltby=-35", kOk, {relative_move("120,-35")}, {}},
        {"tilt=0", kOk, {absolute_move("90.000000,90.000000")}, {}},
        {"pan=-90000", kOk, {}, {}},
        {"TILT=-90000&zoom=10", kOk, {absolute_move("270.000000,0.000000")}, {1}},
    };
    for (size_t i = 0; i < std::size(steps); ++i) {
        SCOPED_TRACE("step " + std::to_string(i) + ": " + steps[i].query);
        expect_answer(get(steps[i].query), steps[i].response);
        expect_effects(camera, steps[i]);
    }
    expect_quiet();
}

TEST_F(FcgiTest, KeepConnServesSeveralRequestsOnOneConnection)
{
    ASSERT_TRUE(fake_camera_set_record(camera, 16000, 3100, 10));
    start();
    const Step steps[] = {
        {"pan=90000", kOk, {}, {}},
        {"", report_response("90010", "45000", "100"), zoom_stop(), {}},
        {"zoom=10&zoom=20", kOk, {}, {1, 2}},
        {"tilt=-45000", kOk, {absolute_move("90.000000,45.000000")}, {}},
    };
    int fd = fcgi_connect(handler.socket_path);
    ASSERT_GE(fd, 0);
    for (size_t i = 0; i < std::size(steps); ++i) {
        SCOPED_TRACE("step " + std::to_string(i) + ": " + steps[i].query);
        FcgiRequest request;
        request.params = fcgi_get_params(steps[i].query);
        // A long name and value travel with 4-byte lengths.
        request.params.emplace_back("HTTP_X_" + std::string(200, 'N'), std::string(300, 'v'));
        request.id = static_cast<uint16_t>(i + 1);
        request.keep_conn = i + 1 < std::size(steps);
        expect_answer(fcgi_exchange(fd, request, deadline_after(kRunTimeout)), steps[i].response);
        expect_effects(camera, steps[i]);
    }
    // Without FCGI_KEEP_CONN on the last request the handler closes the connection.
    std::string rest;
    EXPECT_EQ(read_some(fd, rest, deadline_after(kRunTimeout)), 0) << "got " << rest.size() << " more bytes";
    close_fd(fd);
    expect_quiet();
}

TEST_F(FcgiTest, PostBodyArrivesInSmallRecords)
{
    start();
    FcgiRequest request;
    std::string body = "pan=90000&tilt=-45000";
    request.params = {{"REQUEST_METHOD", "POST"},
                      {"QUERY_STRING", "tilt=0"},
                      {"CONTENT_TYPE", "application/x-www-form-urlencoded"},
                      {"CONTENT_LENGTH", std::to_string(body.size())}};
    request.body = body;
    request.chunk = 7; // pairs and the body split across records
    expect_answer(fcgi_call(handler.socket_path, request), kOk);
    expect_effects(camera, {"", "", {absolute_move(",90.000000"), absolute_move("90.000000,45.000000")}, {}});
}

TEST_F(FcgiTest, RecordIsReadLive)
{
    ASSERT_TRUE(fake_camera_set_record(camera, 16000, 3100, 10));
    start();
    expect_answer(get(""), report_response("90010", "45000", "100"));
    ASSERT_TRUE(fake_camera_set_record(camera, 32000, 6199, 3));
    expect_answer(get(""), report_response("180010", "0", "30"));
}

// The settings are the process environment at start; the CGI variables a
// request brings become the environment later and must not redirect anything.
TEST_F(FcgiTest, SettingsAreReadAtStartOnly)
{
    ASSERT_TRUE(fake_camera_set_record(camera, 0, 0, 0));
    FakeCamera other;
    ASSERT_TRUE(fake_camera_start(other, path("other.sock")));
    ASSERT_TRUE(fake_camera_set_record(other, 16000, 3100, 10));
    start();
    for (const Step& step : {Step{"tilt=-45000", kOk, {absolute_move(",45.000000")}, {}},
                             Step{"", report_response("0", "90000", "0"), zoom_stop(), {}}}) {
        SCOPED_TRACE(step.query);
        FcgiRequest request;
        request.params = fcgi_get_params(step.query);
        request.params.emplace_back("CAMERA_CONF_SOCKET", other.conf_socket);
        request.params.emplace_back("CAMERA_INFO_SHM", other.shm_name);
        expect_answer(fcgi_call(handler.socket_path, request), step.response);
        expect_effects(camera, step);
        EXPECT_EQ(fake_camera_take(other), std::vector<std::string>{});
    }
    fake_camera_stop(other);
}

struct BadRequest {
    std::string name;
    std::string bytes;
    std::optional<std::string> response; // nullopt: the handler drops the connection
    bool abandon = false;                 // we close before reading anything
};

FcgiRequest get_request(const std::string& query)
{
    FcgiRequest request;
    request.params = fcgi_get_params(query);
    return request;
}

FcgiRequest post_request(const std::string& content_length, const std::string& body)
{
    FcgiRequest request;
    request.params = {{"REQUEST_METHOD", "POST"},
                      {"QUERY_STRING", "tilt=0"},
                      {"CONTENT_TYPE", "application/x-www-form-urlencoded"},
                      {"CONTENT_LENGTH", content_length}};
    request.body = body;
    return request;
}

std::vector<BadRequest> bad_requests()
{
    const std::string good = fcgi_encode(get_request("tilt=0"));
    std::string bad_version = good;
    bad_version[0] = 2;
    std::string overrun_pair = fcgi_name_value("QUERY_STRING", "tilt=0");
    overrun_pair[1] = 100; // value length beyond the end of the stream
    std::string overrun = fcgi_begin_request(1, false) + fcgi_record(kFcgiParams, 1, overrun_pair) +
                          fcgi_record(kFcgiParams, 1, "") + fcgi_record(kFcgiStdin, 1, "");
    std::string too_many = "tilt=0";
    for (int i = 0; i < 1000; ++i)
        too_many += "&a=1";
    return {
        {"bad version", bad_version, std::nullopt},
        {"truncated header", good.substr(0, 5), std::nullopt},
        {"truncated params", good.substr(0, 30), std::nullopt},
        {"pair overruns params", overrun, std::nullopt},
        {"abandoned", fcgi_encode(get_request("foo=1")), std::nullopt, true},
        {"query too long", fcgi_encode(get_request("tilt=0&foo=" + std::string(16380, 'x'))),
         error_response("414 URI Too Long", "query string too long")},
        {"too many pairs", fcgi_encode(get_request(too_many)),
         error_response("413 Content Too Large", "too many parameters")},
        {"body too large", fcgi_encode(post_request("16385", "zoom=10&a=" + std::string(16375, 'x'))),
         error_response("413 Content Too Large", "request body too large")},
        {"content length not a number", fcgi_encode(post_request("abc", "zoom=10")),
         error_response("400 Bad Request", "invalid content length")},
        {"body incomplete", fcgi_encode(post_request("20", "zoom=10")),
         error_response("400 Bad Request", "request body incomplete")},
    };
}

// Answers `query` on a connection kept open and counts the handler's
// descriptors while it waits there for the next request: every earlier
// connection is closed by then (the kit closes one before it accepts the
// next), so the count is exact without waiting.
int fds_with_one_connection(const std::string& socket_path, pid_t pid, const std::string& query)
{
    int fd = fcgi_connect(socket_path);
    FcgiRequest request = get_request(query);
    request.keep_conn = true;
    expect_answer(fcgi_exchange(fd, request, deadline_after(kRunTimeout)), kOk);
    int count = open_fd_count(pid);
    close_fd(fd);
    return count;
}

// After each bad request the same process answers the next one correctly and
// holds no descriptor more than before; the bad request itself ran nothing.
TEST_F(FcgiTest, RecoversAfterMalformedOrOversizedRequests)
{
    start();
    // The first configuration call may open a descriptor that is kept.
    const int fds_with_connection = fds_with_one_connection(handler.socket_path, handler.pid, "tilt=-45000");
    ASSERT_GT(fds_with_connection, 0);
    expect_effects(camera, {"", "", {absolute_move(",45.000000")}, {}});
    for (const BadRequest& bad : bad_requests()) {
        SCOPED_TRACE(bad.name);
        int fd = fcgi_connect(handler.socket_path);
        ASSERT_GE(fd, 0) << "the handler is gone";
        Deadline deadline = deadline_after(kRunTimeout);
        ASSERT_TRUE(write_all(fd, bad.bytes, deadline));
        if (bad.abandon) {
            close_fd(fd);
        } else {
            shutdown(fd, SHUT_WR);
            FcgiResponse response = fcgi_read_response(fd, 1, deadline);
            if (bad.response)
                expect_answer(response, *bad.response);
            else
                EXPECT_EQ(response.problem, "connection closed before END_REQUEST") << "got: " << response.out;
            close_fd(fd);
        }
        EXPECT_EQ(fds_with_one_connection(handler.socket_path, handler.pid, "tilt=-45000"), fds_with_connection);
        expect_effects(camera, {"", "", {absolute_move(",45.000000")}, {}});
    }
    EXPECT_EQ(waitpid(handler.pid, nullptr, WNOHANG), 0) << "the handler exited";
    expect_quiet();
}

TEST_F(FcgiTest, Sigusr1EndsIdleProcessWithStatusZero)
{
    start();
    expect_answer(get("foo=1"), kOk); // the kit is set up, SIGUSR1 is its to handle now
    ASSERT_EQ(kill(handler.pid, SIGUSR1), 0);
    std::optional<int> status = reap(handler.pid, deadline_after(kRunTimeout));
    ASSERT_TRUE(status.has_value()) << "still running after SIGUSR1";
    EXPECT_TRUE(WIFEXITED(*status)) << "wait status " << *status;
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    expect_quiet();
}

TEST_F(FcgiTest, QueueOpenFailureLeavesZoomInertAndTheRestWorking)
{
    ASSERT_TRUE(fake_camera_set_record(camera, 16000, 3100, 10));
    start(true); // stock limit of 10 messages per queue
    const Step steps[] = {
        {"zoom=100", kOk, {}, {}},
        {"pan=90000&tilt=-45000", kOk, {absolute_move("90.000000,45.000000")}, {}},
        {"", report_response("90010", "45000", "100"), zoom_stop(), {}},
        {"zoom=10", kOk, {}, {}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.query);
        expect_answer(get(step.query), step.response);
        expect_effects(camera, step);
    }
    collect_output(handler);
    EXPECT_EQ(handler.err_text, "In mq_open(): Invalid argument\n");
    EXPECT_EQ(handler.out_text, "");
    // No fallback queue with other attributes appeared in the handler's namespace.
    EXPECT_EQ(zoom_queue_exists_in_namespace_of(handler.pid), std::optional<bool>(false));
}

} // namespace
