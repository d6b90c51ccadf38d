// The handler when something around it fails: the camera's services gone,
// the zoom queue missing or full, signals, clients that leave, oversized
// requests. Each case: what the client sees and what the camera receives.
#include "fault_fixture.h"

#include <csignal>
#include <future>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

const std::string kReport = report_response("90010", "45000", "100");

// Nobody listens on the configuration socket: every answer is as usual, the
// zoom queue still works, and once the service is back (or back again after
// a restart) the next move reaches it.
TEST_F(FaultTest, ConfigurationServiceAbsentOrRestarted)
{
    ASSERT_TRUE(fake_camera_set_record(camera, 16000, 3100, 10));
    const std::string late_socket = path("late-conf.sock");
    start({"CAMERA_INFO_SHM=" + camera.shm_name, "CAMERA_CONF_SOCKET=" + late_socket});

    expect_answer(get("pan=90000&tilt=-45000"), kOk);
    expect_answer(get("panby=120&tiltby=-35"), kOk);
    expect_answer(get(""), kReport);
    expect_answer(get("zoom=30"), kOk);
    EXPECT_EQ(queued_levels(), std::vector<int32_t>{3});

    FakeCamera late;
    ASSERT_TRUE(fake_camera_start(late, late_socket));
    expect_answer(get("tilt=0"), kOk);
    std::vector<std::string> got = fake_camera_take(late);
    fake_camera_stop(late);
    EXPECT_EQ(got, std::vector<std::string>{absolute_move("90.000000,90.000000")}) << shown(got);

    // The service restarts on the same path: the next move reaches the new one.
    FakeCamera restarted;
    ASSERT_TRUE(fake_camera_start(restarted, late_socket));
    expect_answer(get("tilt=-45000"), kOk);
    got = fake_camera_take(restarted);
    fake_camera_stop(restarted);
    EXPECT_EQ(got, std::vector<std::string>{absolute_move("90.000000,45.000000")}) << shown(got);
    EXPECT_EQ(waitpid(handler.pid, nullptr, WNOHANG), 0) << "the handler exited";
    EXPECT_EQ(handler_stderr(), "");
}

// No camera-information record at start-up: a report is refused with 503
// after the two zoom stops; commands work.
TEST_F(FaultTest, CameraRecordAbsent)
{
    start();
    expect_answer(get(""), error_response("503 Service Unavailable", "camera information unavailable"));
    std::vector<std::string> got = fake_camera_take(camera);
    EXPECT_EQ(got, zoom_stop()) << shown(got);

    expect_answer(get("pan=90000&tilt=-45000&zoom=10"), kOk);
    got = fake_camera_take(camera);
    EXPECT_EQ(got, std::vector<std::string>{absolute_move("90.000000,45.000000")}) << shown(got);
    EXPECT_EQ(queued_levels(), std::vector<int32_t>{1});
    EXPECT_EQ(handler_stderr(), "");
}

// The queue cannot be opened (stock kernel limit of 10 messages): one line on
// standard error at start-up, zoom does nothing, everything else works.
TEST_F(FaultTest, QueueOpenFails)
{
    ASSERT_TRUE(fake_camera_set_record(camera, 16000, 3100, 10));
    start({}, /*fresh_ipc_namespace=*/true);
    for (int i = 0; i < 3; ++i)
        expect_answer(get("zoom=100&pan=90000&tilt=-45000"), kOk);
    expect_answer(get(""), kReport);
    std::vector<std::string> got = fake_camera_take(camera);
    std::vector<std::string> want(3, absolute_move("90.000000,45.000000"));
    for (const std::string& d : zoom_stop())
        want.push_back(d);
    EXPECT_EQ(got, want) << shown(got);
    EXPECT_EQ(zoom_queue_exists_in_namespace_of(handler.pid), std::optional<bool>(false));
    EXPECT_EQ(handler_stderr(), "In mq_open(): Invalid argument\n");
}

// The lens process stops reading: the request that finds the queue full
// waits, and so does the one behind it; once reading resumes every message
// arrives, in order.
TEST_F(FaultTest, QueueFullWaitsAndLosesNothing)
{
    start();
    auto first = std::async(std::launch::async, [&] { return get(zoom_query(1, 150)); });
    ASSERT_TRUE(wait_for_queued(100, 10000)) << "queue holds " << queued_count();
    auto second = std::async(std::launch::async, [&] { return get(zoom_query(151, 160)); });
    EXPECT_EQ(first.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout)
        << "answered with its messages not sent";

    std::vector<int32_t> levels;
    int32_t level = 0;
    while (levels.size() < 160 && take_one(level))
        levels.push_back(level);
    expect_answer(first.get(), kOk);
    expect_answer(second.get(), kOk);
    std::vector<int32_t> want;
    for (int32_t i = 1; i <= 160; ++i)
        want.push_back(i);
    EXPECT_EQ(levels, want);
    EXPECT_EQ(queued_count(), 0);
}

// The web server stops the handler while a request waits on the full queue:
// the signal must not cost the message being sent. The request completes
// once the reader resumes, then the process exits 0.
TEST_F(FaultTest, SigtermWhileQueueFullLosesNothing)
{
    start();
    auto first = std::async(std::launch::async, [&] { return get(zoom_query(1, 110)); });
    ASSERT_TRUE(wait_for_queued(100, 10000)) << "queue holds " << queued_count();
    ASSERT_EQ(kill(handler.pid, SIGTERM), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(200)); // let the signal land mid-send

    std::vector<int32_t> levels;
    int32_t level = 0;
    while (levels.size() < 110 && take_one(level))
        levels.push_back(level);
    std::vector<int32_t> want;
    for (int32_t i = 1; i <= 110; ++i)
        want.push_back(i);
    EXPECT_EQ(levels, want);
    expect_answer(first.get(), kOk);
    std::optional<int> status = reap(handler.pid, deadline_after(std::chrono::seconds(1)));
    ASSERT_TRUE(status.has_value()) << "still running after a second";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status;
}

// A client that leaves before its answer is written: the write fails
// (SIGPIPE must not end the process), the request's commands all ran, and
// the same process serves the next request with no descriptor left over.
TEST_F(FaultTest, ClientGoneBeforeAnswer)
{
    start();
    expect_answer(get("tilt=-45000"), kOk);
    fake_camera_take(camera);
    const int fds_at_rest = settled_fd_count(handler.pid);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        int fd = fcgi_connect(handler.socket_path);
        ASSERT_GE(fd, 0);
        FcgiRequest request;
        request.params = fcgi_get_params(zoom_query(1, 120) + "&tilt=0");
        ASSERT_TRUE(write_all(fd, fcgi_encode(request), deadline_after(kRunTimeout)));
        // Held on the full queue while the client goes away.
        ASSERT_TRUE(wait_for_queued(100, 10000));
        close_fd(fd);
        std::vector<int32_t> levels;
        int32_t level = 0;
        while (levels.size() < 120 && take_one(level))
            levels.push_back(level);
        EXPECT_EQ(levels.size(), 120u);
        expect_answer(get("tilt=-45000"), kOk);
        std::vector<std::string> got = fake_camera_take(camera);
        EXPECT_EQ(got, (std::vector<std::string>{absolute_move(",90.000000"), absolute_move(",45.000000")}))
            << shown(got);
        EXPECT_EQ(settled_fd_count(handler.pid), fds_at_rest);
    }
    EXPECT_EQ(handler_stderr(), "");
}

// Requests past the limits are refused whole through FastCGI too: not one
// of their commands runs, and the process answers the next request.
TEST_F(FaultTest, OversizedRequestsRunNothing)
{
    start();
    std::string many = "tilt=0";
    for (int i = 0; i < 1000; ++i)
        many += "&zoom=10";
    FcgiRequest big_body;
    big_body.params = {{"REQUEST_METHOD", "POST"},
                       {"QUERY_STRING", "tilt=0&zoom=10"},
                       {"CONTENT_TYPE", "application/x-www-form-urlencoded"},
                       {"CONTENT_LENGTH", "16385"}};
    big_body.body = "zoom=10&a=" + std::string(16375, 'x');
    struct Row {
        const char* name;
        FcgiRequest request;
        std::string answer;
    };
    const Row rows[] = {
        {"query of 16385 bytes", {fcgi_get_params("tilt=0&zoom=10&x=" + std::string(16385 - 17, 'y')), ""},
         error_response("414 URI Too Long", "query string too long")},
        {"1001 pairs", {fcgi_get_params(many), ""}, error_response("413 Content Too Large", "too many parameters")},
        {"body of 16385 bytes", big_body, error_response("413 Content Too Large", "request body too large")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        expect_answer(fcgi_call(handler.socket_path, row.request), row.answer);
        expect_answer(get("zoom=20"), kOk);
        std::vector<std::string> got = fake_camera_take(camera);
        EXPECT_EQ(got, std::vector<std::string>{}) << shown(got);
        EXPECT_EQ(queued_levels(), std::vector<int32_t>{2});
    }
}

// SIGTERM (a web server stopping) and SIGUSR1 (the kit's own shutdown
// request) to an idle process: it leaves its accept loop, closes the queue
// (which stays, with what it holds) and exits with status 0.
class SignalTest : public FaultTest, public ::testing::WithParamInterface<int> {};

TEST_P(SignalTest, IdleProcessExitsCleanly)
{
    start();
    expect_answer(get("zoom=10"), kOk);
    settled_fd_count(handler.pid); // back in accept
    ASSERT_EQ(kill(handler.pid, GetParam()), 0);
    std::optional<int> status = reap(handler.pid, deadline_after(std::chrono::seconds(1)));
    ASSERT_TRUE(status.has_value()) << "still running after a second";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
        << (WIFSIGNALED(*status) ? "killed by signal " + std::to_string(WTERMSIG(*status))
                                 : "exit status " + std::to_string(WEXITSTATUS(*status)));
    EXPECT_EQ(queued_levels(), std::vector<int32_t>{1});
    EXPECT_EQ(handler_stderr(), "");
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalTest, ::testing::Values(SIGTERM, SIGUSR1),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::string(info.param == SIGTERM ? "SIGTERM" : "SIGUSR1");
                         });

} // namespace
