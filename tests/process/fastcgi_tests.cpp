// The handler as a FastCGI responder on a listening socket at fd 0, as a web
// server or spawn-fcgi starts it: one process, many requests.
#include "fcgi_fixture.h"

#include <chrono>
#include <thread>

#include <csignal>
#include <sys/socket.h>
#include <sys/wait.h>

namespace {

TEST_F(FcgiTest, StoredPanTextsCarryOverRequests)
{
    ASSERT_TRUE(fake_camera_set_record(camera, 0, 0, 0));
    start();
    run_steps({
        {"pan=90000", kOk, {}, {}},
        {"tilt=-45000", kOk, {absolute_move("90.000000,45.000000")}, {}},
        {"panby=120", kOk, {}, {}},
        {"", report_response("0", "90000", "0"), zoom_stop(), {}},
        // A click-to-centre text holding a control byte is skipped: the
        // stored one stays, and a tiltby sends nothing.
        {"panby=7%0D%0A", kOk, {}, {}},
        {"tiltby=1%7F", kOk, {}, {}},
        {"tiltby=-35", kOk, {relative_move("120,-35")}, {}},
        {"tilt=0", kOk, {absolute_move("90.000000,90.000000")}, {}},
        {"pan=-90000", kOk, {}, {}},
        {"TILT=-90000&zoom=10", kOk, {absolute_move("270.000000,0.000000")}, {1}},
    });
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
        FcgiRequest request = fcgi_request(get_request(steps[i].query));
        // A long name and value travel with 4-byte lengths.
        request.params.emplace_back("HTTP_X_" + std::string(200, 'N'), std::string(300, 'v'));
        request.id = static_cast<uint16_t>(i + 1);
        request.keep_conn = i + 1 < std::size(steps);
        expect_answer(fcgi_exchange(fd, request, deadline_for("the answer on the kept connection", kRunTimeout)),
                      steps[i].response);
        expect_effects(steps[i].datagrams, steps[i].zoom_levels);
    }
    // Without FCGI_KEEP_CONN on the last request the handler closes the connection.
    std::string rest;
    const Deadline closed = deadline_for("the handler to close the connection", kRunTimeout);
    EXPECT_EQ(read_some(fd, rest, closed), 0) << "got " << rest.size() << " more bytes; " << closed.missed();
    close_fd(fd);
    expect_quiet();
}

TEST_F(FcgiTest, PostBodyArrivesInSmallRecords)
{
    start();
    FcgiRequest request = fcgi_request(post_request("tilt=0", "pan=90000&tilt=-45000"));
    request.chunk = 7; // pairs and the body split across records
    expect_answer(call(request), kOk);
    expect_effects({absolute_move(",90.000000"), absolute_move("90.000000,45.000000")}, {});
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
        FcgiRequest request = fcgi_request(get_request(step.query));
        request.params.emplace_back("CAMERA_CONF_SOCKET", other.conf_socket);
        request.params.emplace_back("CAMERA_INFO_SHM", other.shm_name);
        expect_answer(call(request), step.response);
        expect_effects(step.datagrams, step.zoom_levels);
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

// Every request here but the abandoned one carries a move and a zoom that
// must not run; the abandoned one is whole, and carries nothing.
std::vector<BadRequest> bad_requests()
{
    const std::string commands = "tilt=0&zoom=10";
    auto encoded = [](const CgiRequest& request) { return fcgi_encode(fcgi_request(request)); };
    const std::string good = encoded(get_request(commands));
    std::string bad_version = good;
    bad_version[0] = 2;
    std::string overrun_pair = fcgi_name_value("QUERY_STRING", commands);
    overrun_pair[1] = 100; // value length beyond the end of the stream
    std::string overrun = fcgi_begin_request(1, false) + fcgi_record(kFcgiParams, 1, overrun_pair) +
                          fcgi_record(kFcgiParams, 1, "") + fcgi_record(kFcgiStdin, 1, "");
    const CgiRequest post = post_request("tilt=0", "zoom=10");
    const std::string not_allowed = refusal("405 Method Not Allowed", "method not allowed");
    const std::string length_required = refusal("411 Length Required", "content length required");
    return {
        {"bad version", bad_version, std::nullopt},
        {"truncated header", good.substr(0, 5), std::nullopt},
        {"truncated params", good.substr(0, 30), std::nullopt},
        {"pair overruns params", overrun, std::nullopt},
        {"abandoned", encoded(get_request("foo=1")), std::nullopt, true},
        {"query a byte over the limit", encoded(get_request(sized(commands + "&x=", kMaxQueryBytes + 1))),
         refusal("414 URI Too Long", "query string too long")},
        {"a pair over the limit", encoded(get_request(commands + repeated("&a=1", kMaxPairs - 1))),
         refusal("413 Content Too Large", "too many parameters")},
        {"body a byte over the limit", encoded(post_request("tilt=0", sized("zoom=10&a=", kMaxBodyBytes + 1))),
         refusal("413 Content Too Large", "request body too large")},
        {"content length not a number", encoded(with_length(post, "abc")),
         refusal("400 Bad Request", "invalid content length")},
        {"body incomplete", encoded(with_length(post, "20")), refusal("400 Bad Request", "request body incomplete")},
        // The kit gives each request the variables it brings, and only those:
        // nothing of the POSTs before may stand in for a missing one.
        {"POST without CONTENT_LENGTH", encoded(with_length(post, std::nullopt)), length_required},
        {"POST with empty CONTENT_LENGTH", encoded(with_length(post, "")), length_required},
        {"HEAD", encoded(with_method(get_request(commands), "HEAD")), not_allowed},
        {"no REQUEST_METHOD", encoded(with_method(get_request(commands), std::nullopt)), not_allowed},
        {"no REQUEST_METHOD, POST body", encoded(with_method(post, std::nullopt)), not_allowed},
    };
}

// After each bad request the same process answers the next one correctly and
// holds no descriptor more than before; the bad request itself ran nothing.
TEST_F(FcgiTest, RecoversAfterMalformedOrOversizedRequests)
{
    start();
    // The first configuration call opens a descriptor that is kept.
    expect_answer(get("tilt=-45000&zoom=20"), kOk);
    expect_effects({absolute_move(",45.000000")}, {2});
    const int fds_at_rest = fd_count();
    ASSERT_GT(fds_at_rest, 0);
    for (const BadRequest& bad : bad_requests()) {
        SCOPED_TRACE(bad.name);
        int fd = fcgi_connect(handler.socket_path);
        ASSERT_GE(fd, 0) << gone();
        const Deadline deadline = deadline_for("the handler's handling of the bad request", kRunTimeout);
        ASSERT_TRUE(write_all(fd, bad.bytes, deadline)) << deadline.failed("cannot send") << "; " << gone();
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
        expect_answer(get("tilt=-45000&zoom=20"), kOk);
        expect_effects({absolute_move(",45.000000")}, {2});
        EXPECT_EQ(fd_count(), fds_at_rest);
    }
    EXPECT_EQ(gone(), "");
    expect_quiet();
}

// SIGTERM (a web server stopping) and SIGUSR1 (the kit's own shutdown
// request) to an idle process: it leaves its accept loop, closes the queue
// (which stays, with what it holds) and exits with status 0.
class IdleSignalTest : public FcgiTest, public ::testing::WithParamInterface<int> {};

TEST_P(IdleSignalTest, EndsWithStatusZero)
{
    start();
    expect_answer(get("zoom=10"), kOk); // the kit is set up, SIGUSR1 is its to handle now
    ASSERT_EQ(kill(handler.pid, GetParam()), 0);
    const Deadline ended = deadline_for("the handler's end after the signal", kStopTimeout);
    std::optional<int> status = reap(handler.pid, ended);
    ASSERT_TRUE(status.has_value()) << ended.missed();
    EXPECT_TRUE(exited_zero(*status)) << how_it_ended(*status);
    EXPECT_EQ(levels_of(zoom_queue_take()), std::vector<int32_t>{1});
    expect_quiet();
}

// A stop signal that whoever started the handler left ignored (a service
// manager may) stays ignored: the process goes on serving.
TEST_P(IdleSignalTest, IgnoredByTheStarterStaysIgnored)
{
    start({}, false, {GetParam()});
    expect_answer(get("zoom=10"), kOk);
    ASSERT_EQ(kill(handler.pid, GetParam()), 0);
    // Past the alarm a handled stop would set: an accept it interrupted
    // would then end the process.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    expect_answer(get("pan=90000&tilt=-45000"), kOk);
    EXPECT_EQ(gone(), "");
    expect_effects({absolute_move("90.000000,45.000000")}, {1});
}

INSTANTIATE_TEST_SUITE_P(Signals, IdleSignalTest, ::testing::Values(SIGTERM, SIGUSR1),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::string(info.param == SIGTERM ? "SIGTERM" : "SIGUSR1");
                         });

// The queue cannot be opened (the stock limit of 10 messages in a fresh IPC
// namespace): one line on standard error at start-up, zoom does nothing,
// the rest of a request that asked for a zoom and everything else works.
TEST_F(FcgiTest, QueueOpenFailureLeavesZoomInertAndTheRestWorking)
{
    ASSERT_TRUE(fake_camera_set_record(camera, 16000, 3100, 10));
    start({}, true);
    run_steps({
        {"zoom=100", kOk, {}, {}},
        {"zoom=100&pan=90000&tilt=-45000", kOk, {absolute_move("90.000000,45.000000")}, {}},
        {"", report_response("90010", "45000", "100"), zoom_stop(), {}},
        {"tilt=0&zoom=10", kOk, {absolute_move("90.000000,90.000000")}, {}},
    });
    collect_output(handler);
    EXPECT_EQ(handler.err_text, "In mq_open(): Invalid argument\n");
    EXPECT_EQ(handler.out_text, "");
    // No fallback queue with other attributes appeared in the handler's namespace.
    EXPECT_EQ(zoom_queue_exists_in_namespace_of(handler.pid), std::optional<bool>(false));
}

} // namespace
