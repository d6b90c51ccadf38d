// The handler when something around it fails: the camera's services gone or
// slow, the camera record missing, the zoom queue full, signals, clients that
// leave. Each case: what the client sees and what the camera receives.
#include "../process/fcgi_fixture.h"

#include <csignal>
#include <iostream>
#include <sys/syscall.h>

namespace {

using namespace std::chrono_literals;

using FaultTest = FcgiTest;

const std::string kReport = report_response("90010", "45000", "100");
// The steps the tests wait for, as failures name them.
const char kFullQueueSend[] = "its send to the full zoom queue";
const char kCgiFullQueueSend[] = "the CGI handler to wait in its send to the full zoom queue";
const char kCgiEndWithAllSent[] = "the CGI handler's end with every message sent";

// Nobody listens on the configuration socket: every answer is as usual, the
// zoom queue still works, and once the service is back (or back again after
// a restart) the next move reaches it. No attempt leaves a socket open: not
// while the service is missing, not when it has gone away, not when it comes
// back on the same path.
TEST_F(FaultTest, ConfigurationServiceAbsentOrRestarted)
{
    ASSERT_TRUE(fake_camera_set_record(camera, 16000, 3100, 10));
    const std::string late_socket = path("late-conf.sock");
    start({"CAMERA_INFO_SHM=" + camera.shm_name, "CAMERA_CONF_SOCKET=" + late_socket});
    const int fds_without_service = fd_count();

    expect_answer(get("pan=90000&tilt=-45000"), kOk);
    expect_answer(get("panby=120&tiltby=-35"), kOk);
    expect_answer(get(""), kReport);
    expect_answer(get("zoom=30"), kOk);
    expect_effects({}, {3});
    EXPECT_EQ(fd_count(), fds_without_service) << "a socket left open while the service is missing";

    FakeCamera late;
    ASSERT_TRUE(fake_camera_start(late, late_socket));
    expect_answer(get("tilt=0"), kOk);
    std::vector<std::string> got = fake_camera_take(late);
    EXPECT_EQ(got, std::vector<std::string>{absolute_move("90.000000,90.000000")}) << shown(got);
    const int fds_with_service = fd_count();
    fake_camera_stop(late);

    // Gone again: the move is lost, and so is the handler's link to it.
    expect_answer(get("tilt=-1000"), kOk);
    EXPECT_EQ(fd_count(), fds_without_service) << "a socket left open after the service went away";

    // Back on the same path, then restarted there: each next move reaches
    // the service that listens now.
    for (const char* round : {"back", "restarted"}) {
        SCOPED_TRACE(round);
        FakeCamera service;
        ASSERT_TRUE(fake_camera_start(service, late_socket));
        expect_answer(get("tilt=-45000"), kOk);
        got = fake_camera_take(service);
        fake_camera_stop(service);
        EXPECT_EQ(got, std::vector<std::string>{absolute_move("90.000000,45.000000")}) << shown(got);
        EXPECT_EQ(fd_count(), fds_with_service) << "a socket left open when the service came back";
    }
    EXPECT_EQ(gone(), "");
    EXPECT_EQ(handler_stderr(), "");
}

// The configuration service is slow: its socket is full and the handler's
// send waits. A signal that asks for no stop (SIGPIPE, which the kit
// handles) interrupts that send, three times over: every datagram still
// arrives exactly once, in order, and the request gets its OK.
TEST_F(FaultTest, ConfigurationSendInterruptedArrivesOnce)
{
    start();
    expect_answer(get("foo=1"), kOk); // the kit's signal handlers are in place
    std::string query;
    std::vector<std::string> moves;
    for (int degrees = 1; degrees <= 40; ++degrees) {
        query += (query.empty() ? "tilt=-" : "&tilt=-") + std::to_string(degrees * 1000);
        moves.push_back(absolute_move("," + std::to_string(90 - degrees) + ".000000"));
    }
    fake_camera_pause(camera);
    auto answer = get_later(query);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE("signal " + std::to_string(i));
        ASSERT_EQ(blocked_in(SYS_sendmsg, "its send to the configuration socket"), "") << gone();
        ASSERT_EQ(kill(handler.pid, SIGPIPE), 0);
        ASSERT_EQ(wait_signal_taken(handler.pid, SIGPIPE, deadline_for("the handler to take SIGPIPE", kRunTimeout)), "");
    }
    ASSERT_EQ(blocked_in(SYS_sendmsg, "its send to the configuration socket"), "") << gone();
    fake_camera_resume(camera);
    expect_answer(answer.get(), kOk);
    expect_effects(moves, {});
    EXPECT_EQ(handler_stderr(), "");
}

// No camera-information record at start-up: a report is refused with 503
// after the two zoom stops; commands work. Then the camera's processes
// start, restart (making the record anew, as the simulator does) and stop,
// under the same running handler: each report shows the record of that
// moment, never a dead one's figures, and no descriptor is left behind.
TEST_F(FaultTest, CameraRecordAbsentThenStartedRestartedAndGone)
{
    start();
    const auto no_record = refusal("503 Service Unavailable", "camera information unavailable");
    expect_answer(get(""), no_record);
    expect_effects(zoom_stop(), {});
    expect_answer(get("pan=90000&tilt=-45000&zoom=10"), kOk);
    expect_effects({absolute_move("90.000000,45.000000")}, {1});
    const int fds_without_record = fd_count();

    ASSERT_TRUE(fake_camera_set_record(camera, 16000, 3100, 10));
    expect_answer(get(""), kReport);
    expect_effects(zoom_stop(), {});
    const int fds_with_record = fd_count();

    fake_camera_remove_record(camera);
    ASSERT_TRUE(fake_camera_set_record(camera, 8000, 6199, 3));
    expect_answer(get(""), report_response("45010", "0", "30"));
    expect_effects(zoom_stop(), {});
    EXPECT_EQ(fd_count(), fds_with_record) << "the replaced record is still held";

    fake_camera_remove_record(camera);
    expect_answer(get(""), no_record);
    expect_effects(zoom_stop(), {});
    EXPECT_EQ(fd_count(), fds_without_record) << "the removed record is still held";
    EXPECT_EQ(handler_stderr(), "");
}

// What may happen to a process whose zoom send waits on the full queue
// without asking it to stop.
enum class Disturbance { kNone, kSigpipe, kStopAndContinue };

class QueueFullTest : public FaultTest, public ::testing::WithParamInterface<Disturbance> {
protected:
    void disturb()
    {
        switch (GetParam()) {
        case Disturbance::kNone:
            return;
        case Disturbance::kSigpipe:
            for (int i = 0; i < 3; ++i) {
                ASSERT_EQ(blocked_in(SYS_mq_timedsend, kFullQueueSend), "") << gone();
                ASSERT_EQ(kill(handler.pid, SIGPIPE), 0);
                ASSERT_EQ(wait_signal_taken(handler.pid, SIGPIPE, deadline_for("the handler to take SIGPIPE", kRunTimeout)),
                          "");
            }
            return;
        case Disturbance::kStopAndContinue:
            ASSERT_EQ(kill(handler.pid, SIGSTOP), 0);
            ASSERT_EQ(wait_stopped(handler.pid, deadline_for("the handler to stop on SIGSTOP", kRunTimeout)), "");
            ASSERT_EQ(kill(handler.pid, SIGCONT), 0);
            return;
        }
    }
};

// The lens process stops reading: the request that finds the queue full
// waits, and so does the one behind it, whatever signal that is no stop
// comes meanwhile; once reading resumes every message arrives, in order,
// and both requests get their OK.
TEST_P(QueueFullTest, WaitsAndLosesNothing)
{
    start();
    expect_answer(get("foo=1"), kOk); // the kit's signal handlers are in place
    auto first = get_later(zoom_query(1, 150));
    ASSERT_EQ(blocked_in(SYS_mq_timedsend, kFullQueueSend), "") << gone();
    ASSERT_EQ(zoom_queue_count(), 100);
    auto second = get_later(zoom_query(151, 160));
    disturb();
    if (HasFatalFailure())
        return;
    ASSERT_EQ(blocked_in(SYS_mq_timedsend, kFullQueueSend), "") << "no longer waiting; " << gone();
    EXPECT_EQ(first.wait_for(300ms), std::future_status::timeout) << "answered with its messages not sent";

    EXPECT_EQ(read_queue(160), level_range(1, 160));
    expect_answer(first.get(), kOk);
    expect_answer(second.get(), kOk);
    EXPECT_EQ(zoom_queue_count(), 0);
    EXPECT_EQ(gone(), "");
}

std::string disturbance_name(const ::testing::TestParamInfo<Disturbance>& info)
{
    switch (info.param) {
    case Disturbance::kNone:
        return "Undisturbed";
    case Disturbance::kSigpipe:
        return "SIGPIPE";
    case Disturbance::kStopAndContinue:
        return "SIGSTOPThenSIGCONT";
    }
    return "";
}

INSTANTIATE_TEST_SUITE_P(Signals, QueueFullTest,
                         ::testing::Values(Disturbance::kNone, Disturbance::kSigpipe, Disturbance::kStopAndContinue),
                         disturbance_name);

// The web server stops the handler (SIGTERM), or the kit is told to end
// (SIGUSR1), while a zoom send waits on the full queue: the process ends,
// status 0, rather than wait for the lens process. The request being served gets the header
// without OK, as it was not carried out whole; what was queued before stays
// queued; the waiting message and the rest of the request are dropped.
class StopWhileQueueFullTest : public FaultTest, public ::testing::WithParamInterface<int> {};

TEST_P(StopWhileQueueFullTest, FastcgiProcessEnds)
{
    start();
    expect_answer(get("foo=1"), kOk); // the kit's signal handlers are in place
    auto first = get_later(zoom_query(1, 110));
    ASSERT_EQ(blocked_in(SYS_mq_timedsend, kFullQueueSend), "") << gone();
    const Clock::time_point signalled = Clock::now();
    ASSERT_EQ(kill(handler.pid, GetParam()), 0);
    const Deadline ended = deadline_for("the handler's end after the signal", kStopTimeout);
    std::optional<int> status = reap(handler.pid, ended);
    ASSERT_TRUE(status.has_value()) << ended.missed();
    // A figure, not a limit: a busy machine only makes it larger.
    std::cout << "ended " << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - signalled).count()
              << " ms after the signal\n";
    EXPECT_TRUE(exited_zero(*status)) << how_it_ended(*status);
    expect_answer(first.get(), kHeader);
    EXPECT_EQ(levels_of(zoom_queue_take()), level_range(1, 100));
}

// The same on a connection the web server keeps open, with its next request
// already sent: the kit would read that request without a look at its stop
// flag (it looks only before accept()), so the request loop must look. The
// process ends after the request it was serving; the next one is never
// carried out.
TEST_P(StopWhileQueueFullTest, FastcgiProcessEndsOnAKeptConnection)
{
    start();
    expect_answer(get("foo=1"), kOk);
    int fd = fcgi_connect(handler.socket_path);
    ASSERT_GE(fd, 0);
    FcgiRequest first = fcgi_request(get_request(zoom_query(1, 110)));
    FcgiRequest next = fcgi_request(get_request("pan=90000&tilt=-45000"));
    first.keep_conn = next.keep_conn = true;
    const Deadline sent = deadline_for("sending the requests", kRunTimeout);
    ASSERT_TRUE(write_all(fd, fcgi_encode(first), sent)) << sent.failed("cannot send") << "; " << gone();
    ASSERT_EQ(blocked_in(SYS_mq_timedsend, kFullQueueSend), "") << gone();
    ASSERT_TRUE(write_all(fd, fcgi_encode(next), sent)) << sent.failed("cannot send") << "; " << gone();
    ASSERT_EQ(kill(handler.pid, GetParam()), 0);
    const Deadline ended = deadline_for("the handler's end after the signal", kStopTimeout);
    std::optional<int> status = reap(handler.pid, ended);
    ASSERT_TRUE(status.has_value()) << ended.missed();
    EXPECT_TRUE(exited_zero(*status)) << how_it_ended(*status);
    expect_answer(fcgi_read_response(fd, first.id, deadline_for("the first request's answer", kRunTimeout)), kHeader);
    FcgiResponse after = fcgi_read_response(fd, next.id, deadline_for("the connection's end", kRunTimeout));
    EXPECT_FALSE(after.ended) << "the next request was served: " << escaped(after.out);
    close_fd(fd);
    expect_effects({}, level_range(1, 100));
}

TEST_P(StopWhileQueueFullTest, CgiProcessEnds)
{
    Child child;
    ASSERT_TRUE(start_cgi(get_request(zoom_query(1, 110)), camera_env(), child));
    ASSERT_EQ(wait_blocked_in(child.pid, SYS_mq_timedsend, deadline_for(kCgiFullQueueSend, kRunTimeout)), "");
    ASSERT_EQ(kill(child.pid, GetParam()), 0);
    ProcessRun run = finish_process(child, "", deadline_for("the CGI handler's end after the signal", kStopTimeout));
    ASSERT_TRUE(run.finished) << run.problem;
    EXPECT_TRUE(exited_zero(run.status)) << how_it_ended(run.status);
    EXPECT_EQ(escaped(run.out), escaped(kHeader));
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(levels_of(zoom_queue_take()), level_range(1, 100));
}

// A stop signal that whoever started the CGI handler left ignored stays
// ignored: the send waits on, and once the queue is read every message
// arrives and the request gets its OK.
TEST_P(StopWhileQueueFullTest, CgiProcessIgnoringItGoesOn)
{
    Child child;
    CgiLaunch launch;
    launch.ignored_signals = {GetParam()};
    ASSERT_TRUE(start_cgi(get_request(zoom_query(1, 110)), camera_env(), child, launch));
    ASSERT_EQ(wait_blocked_in(child.pid, SYS_mq_timedsend, deadline_for(kCgiFullQueueSend, kRunTimeout)), "");
    ASSERT_EQ(kill(child.pid, GetParam()), 0);
    EXPECT_EQ(read_queue(110), level_range(1, 110));
    ProcessRun run = finish_process(child, "", deadline_for(kCgiEndWithAllSent, kRunTimeout));
    ASSERT_TRUE(run.finished) << run.problem;
    EXPECT_TRUE(exited_zero(run.status)) << how_it_ended(run.status);
    EXPECT_EQ(escaped(run.out), escaped(kOk));
    EXPECT_EQ(run.err, "");
}

// The web server stops reading the CGI handler's answer (its client left)
// while a zoom send waits: every command still runs, and the process ends
// normally rather than by SIGPIPE when its answer cannot be written.
TEST_F(FaultTest, CgiClientGoneBeforeAnswer)
{
    Child child;
    ASSERT_TRUE(start_cgi(get_request(zoom_query(1, 110) + "&tilt=0"), camera_env(), child));
    ASSERT_EQ(wait_blocked_in(child.pid, SYS_mq_timedsend, deadline_for(kCgiFullQueueSend, kRunTimeout)), "");
    close_fd(child.out);
    EXPECT_EQ(read_queue(110), level_range(1, 110));
    ProcessRun run = finish_process(child, "", deadline_for(kCgiEndWithAllSent, kRunTimeout));
    ASSERT_TRUE(run.finished) << run.problem;
    EXPECT_TRUE(exited_zero(run.status)) << how_it_ended(run.status);
    expect_effects({absolute_move(",90.000000")}, {});
}

INSTANTIATE_TEST_SUITE_P(Signals, StopWhileQueueFullTest, ::testing::Values(SIGTERM, SIGUSR1),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::string(info.param == SIGTERM ? "SIGTERM" : "SIGUSR1");
                         });

// The web server stops the plain CGI handler while it waits for the rest of
// a body that its client is slow to send: the process ends at once, status
// 0, without waiting for the body and with nothing carried out. Its input
// stays open meanwhile, as the web server keeps it.
class StopWhileBodyAwaitedTest : public FaultTest, public ::testing::WithParamInterface<int> {};

TEST_P(StopWhileBodyAwaitedTest, CgiProcessEnds)
{
    const CgiRequest request = post_request("", "pan=90000&tilt=-45000&zoom=10");
    Child child;
    ASSERT_TRUE(start_cgi(request, camera_env(), child));
    ASSERT_TRUE(write_all(child.in, request.body.substr(0, 10), deadline_for("the handler's run", kRunTimeout)));
    ASSERT_EQ(wait_blocked_in(child.pid, SYS_read, deadline_for("the handler to wait for the body", kRunTimeout)), "");
    ASSERT_EQ(kill(child.pid, GetParam()), 0);
    std::optional<int> status = reap(child.pid, deadline_for("the handler's end", kStopTimeout));
    ASSERT_TRUE(status.has_value()) << "still waiting for the body after the signal";
    EXPECT_TRUE(exited_zero(*status)) << how_it_ended(*status);
    std::string out;
    while (read_some(child.out, out, deadline_for("the handler's run", kRunTimeout)) > 0) {
    }
    for (int* fd : {&child.in, &child.out, &child.err})
        close_fd(*fd);
    EXPECT_EQ(out.find("OK"), std::string::npos) << escaped(out);
    expect_effects({}, {});
}

INSTANTIATE_TEST_SUITE_P(Signals, StopWhileBodyAwaitedTest, ::testing::Values(SIGTERM, SIGUSR1),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::string(info.param == SIGTERM ? "SIGTERM" : "SIGUSR1");
                         });

// A client that leaves before its answer is written: the write fails
// (SIGPIPE must not end the process), the request's commands all ran, and
// the same process serves the next request with no descriptor left over.
TEST_F(FaultTest, ClientGoneBeforeAnswer)
{
    start();
    expect_answer(get("tilt=-45000"), kOk);
    expect_effects({absolute_move(",45.000000")}, {});
    const int fds_at_rest = fd_count();
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        int fd = fcgi_connect(handler.socket_path);
        ASSERT_GE(fd, 0) << gone();
        FcgiRequest request = fcgi_request(get_request(zoom_query(1, 120) + "&tilt=0"));
        const Deadline sent = deadline_for("sending the request", kRunTimeout);
        ASSERT_TRUE(write_all(fd, fcgi_encode(request), sent)) << sent.failed("cannot send") << "; " << gone();
        // Held on the full queue while the client goes away.
        ASSERT_EQ(blocked_in(SYS_mq_timedsend, kFullQueueSend), "") << gone();
        close_fd(fd);
        EXPECT_EQ(read_queue(120), level_range(1, 120));
        expect_answer(get("tilt=-45000"), kOk);
        expect_effects({absolute_move(",90.000000"), absolute_move(",45.000000")}, {});
        EXPECT_EQ(fd_count(), fds_at_rest);
    }
    EXPECT_EQ(handler_stderr(), "");
}

} // namespace
