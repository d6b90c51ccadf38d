/*
 * Fixture and helpers for the fault tests. FaultTest starts a FastCGI handler on top of the
 * process-test fixture and closes the handler's pipes at teardown. The free functions count a
 * process's descriptors through /proc and read or inspect the zoom message queue, whose messages
 * are checked to be 12 bytes long at priority 10, with the level in bytes 4 to 7.
 */
#include "fault_fixture.h"

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fcntl.h>
#include <mqueue.h>
#include <thread>

void FaultTest::TearDown()
{
    close_fd(handler.out);
    close_fd(handler.err);
    ProcessTest::TearDown();
}

void FaultTest::start(std::vector<std::string> env, bool fresh_ipc_namespace)
{
    // An empty list means the camera's own environment, so no test can start the handler with no
    // variables at all.
    if (env.empty())
        env = camera_env();
    // A failed ASSERT here returns only from start; the calling test goes on unless it checks
    // HasFatalFailure.
    ASSERT_TRUE(start_fcgi_handler(handler, path("handler.sock"), env, fresh_ipc_namespace));
}

std::string FaultTest::handler_stderr()
{
    collect_output(handler);
    return handler.err_text;
}

static int fd_count(pid_t pid)
{
    std::error_code error;
    int n = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error))
        ++n;
    // -1 when the directory can't be listed, for instance once the process has gone.
    return error ? -1 : n;
}

int settled_fd_count(pid_t pid)
{
    Deadline deadline = deadline_after(std::chrono::milliseconds(3000));
    int last = fd_count(pid), same = 0;
    // Settled means three unchanged readings in a row, taken 20 ms apart; after 3 s it gives up
    // and returns the last reading, which may be -1.
    while (same < 3 && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        int now = fd_count(pid);
        same = now == last ? same + 1 : 0;
        last = now;
    }
    return last;
}

void expect_answer(const FcgiResponse& response, const std::string& out)
{
    EXPECT_TRUE(response.ended) << response.problem;
    EXPECT_EQ(response.out, out);
    EXPECT_EQ(response.err, "");
}

static int32_t level_of(const std::string& bytes)
{
    uint32_t v = 0;
    // Little-endian, with byte 7 the most significant: bytes 4 to 7 of 0A 00 00 00 give 10.
    for (int i = 3; i >= 0; --i)
        v = v << 8 | static_cast<uint8_t>(bytes[4 + i]);
    return static_cast<int32_t>(v);
}

std::vector<int32_t> queued_levels()
{
    std::vector<int32_t> levels;
    for (const QueueMessage& m : zoom_queue_take()) {
        EXPECT_EQ(m.bytes.size(), 12u);
        EXPECT_EQ(m.priority, 10u);
        // INT32_MIN keeps one entry per message, so a wrong-sized message still fails the
        // comparison of levels.
        levels.push_back(m.bytes.size() == 12 ? level_of(m.bytes) : INT32_MIN);
    }
    return levels;
}

long queued_count()
{
    mqd_t q = mq_open(kZoomQueue, O_RDONLY | O_NONBLOCK);
    if (q == static_cast<mqd_t>(-1))
        return -1;
    mq_attr attr{};
    long n = mq_getattr(q, &attr) == 0 ? attr.mq_curmsgs : -1;
    mq_close(q);
    return n;
}

bool wait_for_queued(long count, int ms)
{
    Deadline deadline = deadline_after(std::chrono::milliseconds(ms));
    while (queued_count() != count) {
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

bool take_one(int32_t& level)
{
    mqd_t q = mq_open(kZoomQueue, O_RDONLY);
    if (q == static_cast<mqd_t>(-1))
        return false;
    timespec until{};
    // mq_timedreceive takes an absolute CLOCK_REALTIME time, so the wait ends one second from now.
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += 1;
    char buf[64];
    unsigned priority = 0;
    ssize_t n = mq_timedreceive(q, buf, sizeof buf, &priority, &until);
    mq_close(q);
    // A timeout, an error or any length other than 12 counts as no message.
    if (n != 12)
        return false;
    level = level_of(std::string(buf, 12));
    return true;
}

std::string zoom_query(int first, int last)
{
    std::string q;
    for (int level = first; level <= last; ++level)
        q += (q.empty() ? "zoom=" : "&zoom=") + std::to_string(level * 10);
    return q;
}

bool start_camera_in_temp_dir(const char* prefix, std::string& dir, FakeCamera& camera)
{
    std::string tmpl = std::string("/tmp/") + prefix + "-XXXXXX";
    if (!mkdtemp(tmpl.data()))
        return false;
    dir = tmpl;
    return fake_camera_start(camera, dir + "/conf.sock") && fake_camera_set_record(camera, 16000, 3100, 10);
}
