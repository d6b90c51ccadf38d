// The handler behind a real web server: lighttpd starts it through
// mod_fastcgi's "bin-path" and curl asks over loopback HTTP.
#include "process_fixture.h"

#include <arpa/inet.h>
#include <csignal>
#include <fstream>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

// A port that was free a moment ago on 127.0.0.1.
int free_loopback_port()
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    int port = -1;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    if (fd >= 0)
        close(fd);
    return port;
}

bool accepts_connections(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (fd >= 0)
        close(fd);
    return ok;
}

std::string path_env()
{
    const char* p = getenv("PATH");
    return std::string("PATH=") + (p ? p : "/usr/sbin:/usr/bin:/sbin:/bin");
}

std::string file_text(const std::string& name)
{
    std::ifstream in(name);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class LighttpdTest : public ProcessTest {
protected:
    std::string write_config(int port)
    {
        std::string conf = path("lighttpd.conf");
        std::ofstream out(conf);
        out << "server.document-root = \"" << dir << "\"\n"
            << "server.bind = \"127.0.0.1\"\n"
            << "server.port = " << port << "\n"
            << "server.errorlog = \"" << path("error.log") << "\"\n"
            << "server.modules = ( \"mod_fastcgi\" )\n"
            << "fastcgi.server = ( \"/ptz\" => ( (\n"
            << "  \"socket\" => \"" << path("handler.sock") << "\",\n"
            << "  \"bin-path\" => \"" << handler_command().back() << "\",\n"
            << "  \"bin-environment\" => ( \"CAMERA_INFO_SHM\" => \"" << camera.shm_name
            << "\", \"CAMERA_CONF_SOCKET\" => \"" << camera.conf_socket << "\" ),\n"
            << "  \"max-procs\" => 1,\n"
            << "  \"check-local\" => \"disable\"\n"
            << ") ) )\n";
        return out.good() ? conf : "";
    }

    ProcessRun curl(int port, const std::string& target)
    {
        SpawnSpec spec;
        spec.argv = {"curl", "-sS", "-f", "--noproxy", "*", "--max-time", "10",
                     "http://127.0.0.1:" + std::to_string(port) + target};
        spec.env = {path_env()};
        return run_process(spec, "", deadline_after(kRunTimeout));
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
    std::string conf = write_config(port);
    ASSERT_NE(conf, "");

    SpawnSpec spec;
    spec.argv = {"lighttpd", "-D", "-f", conf};
    spec.env = {path_env()};
    spec.own_process_group = true;
    Child server;
    ASSERT_TRUE(spawn(spec, server));
    close_fd(server.in);
    Deadline ready = deadline_after(std::chrono::seconds(10));
    while (!accepts_connections(port) && Clock::now() < ready)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(accepts_connections(port)) << "lighttpd is not listening; its log:\n" << file_text(path("error.log"));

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
        EXPECT_TRUE(exited_zero(got.status)) << got.err << "\nlighttpd log:\n" << file_text(path("error.log"));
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
    close_fd(server.out);
    close_fd(server.err);
    // The handler and anything else left is killed and reaped in TearDown.
}

} // namespace
