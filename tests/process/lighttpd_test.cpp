// The handler behind a real web server: lighttpd starts it through
// mod_fastcgi's "bin-path" and curl asks over loopback HTTP.
#include "http_client.h"
#include "lighttpd_server.h"
#include "process_fixture.h"

#include <csignal>
#include <fstream>
#include <sys/prctl.h>
#include <unistd.h>

namespace {

std::string file_text(const std::string& name)
{
    std::ifstream in(name);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class LighttpdTest : public ProcessTest {
protected:
    ProcessRun curl(int port, const std::string& target)
    {
        const char* p = getenv("PATH");
        SpawnSpec launch;
        launch.argv = {"curl", "-sS", "-f", "--noproxy", "*", "--max-time", "10",
                     "http://127.0.0.1:" + std::to_string(port) + target};
        launch.env = {std::string("PATH=") + (p ? p : "/usr/sbin:/usr/bin:/sbin:/bin")};
        return run_process(launch, "", deadline_after(kRunTimeout));
    }
};

TEST_F(LighttpdTest, ServesRequestsThroughFastcgi)
{
    if (handler_is_emulated())
        GTEST_SKIP() << "lighttpd has to exec the handler itself, without the emulator";
    ASSERT_TRUE(fake_camera_set_record(camera, 16000, 3100, 10));
    // lighttpd's backend outlives lighttpd for a moment; as subreaper we reap it.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    int port = free_loopback_port();
    ASSERT_GT(port, 0);
    std::string conf = write_lighttpd_config(dir, port, camera);
    ASSERT_NE(conf, "");
    Child server;
    ASSERT_TRUE(start_lighttpd(conf, port, server)) << "lighttpd is not listening; its log:\n"
                                                    << file_text(dir + "/error.log");

    struct Exchange {
        std::string target;
        std::string body;
        std::vector<std::string> datagrams;
        std::vector<int32_t> zoom_levels;
    };
    const Exchange exchanges[] = {
        {"/ptz?pan=90000&tilt=-45000", "OK\r\n", {absolute_move("90.000000,45.000000")}, {}},
        {"/ptz", "pan=90010\r\ntilt=-45000\r\nzoom=100\r\nOK\r\n", zoom_stop(), {}},
        {"/ptz?zoom=100", "OK\r\n", {}, {10}},
    };
    for (const Exchange& e : exchanges) {
        SCOPED_TRACE(e.target);
        ProcessRun got = curl(port, e.target);
        EXPECT_TRUE(exited_zero(got.status)) << got.err << "\nlighttpd log:\n" << file_text(dir + "/error.log");
        EXPECT_EQ(got.out, e.body);
        std::vector<std::string> datagrams = fake_camera_take(camera);
        EXPECT_EQ(datagrams, e.datagrams) << shown(datagrams);
        std::vector<QueueMessage> messages = zoom_queue_take();
        ASSERT_EQ(messages.size(), e.zoom_levels.size());
        for (size_t i = 0; i < messages.size(); ++i)
            EXPECT_EQ(messages[i].bytes, zoom_message(e.zoom_levels[i]));
    }

    kill(server.pid, SIGTERM);
    std::optional<int> status = reap(server.pid, deadline_after(std::chrono::seconds(10)));
    EXPECT_TRUE(status.has_value()) << "lighttpd ignored SIGTERM";
    // The handler and anything else left is killed and reaped in TearDown.
}

} // namespace
