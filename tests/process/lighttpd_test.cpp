// The handler behind a real web server: lighttpd, from the shipped
// deploy/lighttpd-fastcgi.conf, starts it through mod_fastcgi's "bin-path"
// and curl asks over loopback HTTP.
#include "http_client.h"
#include "lighttpd_server.h"
#include "process_fixture.h"

#include <csignal>
#include <sys/prctl.h>
#include <unistd.h>

namespace {

class LighttpdTest : public ProcessTest {
protected:
    // curl asks lighttpd; it is stopped should lighttpd end meanwhile.
    ProcessRun curl(const Lighttpd& server, const std::string& target)
    {
        const char* p = getenv("PATH");
        SpawnSpec launch;
        launch.argv = {"curl", "-sS", "-f", "--noproxy", "*", "--max-time", "60",
                       "http://127.0.0.1:" + std::to_string(server.port) + target};
        launch.env = {std::string("PATH=") + (p ? p : "/usr/sbin:/usr/bin:/sbin:/bin")};
        return run_process(launch, "", deadline_for("curl's answer through lighttpd", kRunTimeout),
                           {server.process.pid, server.server});
    }
};

TEST_F(LighttpdTest, ServesRequestsThroughFastcgi)
{
    if (handler_is_emulated())
        GTEST_SKIP() << "lighttpd has to exec the handler itself, without the emulator";
    ASSERT_TRUE(fake_camera_set_record(camera, 16000, 3100, 10));
    // lighttpd's backend outlives lighttpd for a moment; as subreaper we reap it.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    Lighttpd server;
    ASSERT_EQ(start_lighttpd(dir, camera, server), "");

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
        ProcessRun got = curl(server, e.target);
        ASSERT_EQ(got.subject_gone, -1) << "lighttpd has ended; its log:\n" << lighttpd_log(server);
        EXPECT_TRUE(exited_zero(got.status)) << got.problem << got.err << "\nlighttpd log:\n" << lighttpd_log(server);
        EXPECT_EQ(got.out, e.body);
        expect_effects(e.datagrams, e.zoom_levels);
    }

    EXPECT_TRUE(stop_lighttpd(server)) << "lighttpd or its handler ignored SIGTERM";
    // Anything else left is killed and reaped in TearDown.
}

} // namespace
