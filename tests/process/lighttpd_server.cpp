#include "lighttpd_server.h"

#include "http_client.h"

#include <cstdlib>
#include <fstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

static std::string file_text(const std::string& name)
{
    std::ifstream in(name);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

static bool write_config(const std::string& conf, const Lighttpd& server, const FakeCamera& camera)
{
    std::ofstream out(conf);
    out << "server.document-root = \"" << server.dir << "\"\n"
        << "server.bind = \"127.0.0.1\"\n"
        << "server.port = " << server.port << "\n"
        << "server.errorlog = \"" << server.log << "\"\n"
        << "server.max-connections = 256\n"
        << "server.modules = ( \"mod_fastcgi\" )\n"
        << "fastcgi.server = ( \"/ptz\" => ( (\n"
        << "  \"socket\" => \"" << server.dir << "/handler.sock\",\n"
        << "  \"bin-path\" => \"" << handler_command().back() << "\",\n"
        << "  \"bin-environment\" => ( \"CAMERA_INFO_SHM\" => \"" << camera.shm_name
        << "\", \"CAMERA_CONF_SOCKET\" => \"" << camera.conf_socket << "\" ),\n"
        << "  \"max-procs\" => 1,\n"
        << "  \"check-local\" => \"disable\"\n"
        << ") ) )\n";
    return out.good();
}

// Starts lighttpd once on server.port. "" once it has logged that it
// started (it has bound its port by then); "in use" when the port was taken;
// else what it said.
static std::string start_once(const FakeCamera& camera, Lighttpd& server)
{
    const std::string conf = server.dir + "/lighttpd.conf";
    if (!write_config(conf, server, camera))
        return "cannot write " + conf;
    unlink(server.log.c_str()); // a fresh log tells this start from the last
    SpawnSpec launch;
    launch.argv = {"lighttpd", "-D", "-f", conf};
    const char* p = getenv("PATH");
    launch.env = {std::string("PATH=") + (p ? p : "/usr/sbin:/usr/bin:/sbin:/bin")};
    launch.own_process_group = true;
    if (!spawn(launch, server.process))
        return "cannot start lighttpd";
    close_fd(server.process.in);
    close_fd(server.process.out);
    set_nonblocking(server.process.err);
    // Until its error log is open, lighttpd writes to stderr: a port it
    // cannot bind shows there, and it exits.
    std::string said;
    Deadline ready = deadline_after(std::chrono::seconds(10));
    for (;;) {
        read_available(server.process.err, said);
        if (file_text(server.log).find("server started") != std::string::npos)
            break;
        int status = 0;
        bool ended = waitpid(server.process.pid, &status, WNOHANG) == server.process.pid;
        if (ended || Clock::now() >= ready) {
            reap(server.process.pid, Clock::now()); // kills it when it is still there
            read_available(server.process.err, said);
            close_fd(server.process.err);
            if (said.find("Address already in use") != std::string::npos)
                return "in use";
            return "lighttpd did not start (" + (ended ? how_it_ended(status) : "no word in 10 s") + "): " + said +
                   file_text(server.log);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    close_fd(server.process.err);
    return "";
}

std::string start_lighttpd(const std::string& dir, const FakeCamera& camera, Lighttpd& server, int port)
{
    server.dir = dir;
    server.log = dir + "/error.log";
    std::string problem;
    for (int attempt = 0; attempt < 20; ++attempt) {
        server.port = attempt == 0 && port > 0 ? port : free_loopback_port();
        if (server.port <= 0)
            return "no free loopback port";
        problem = start_once(camera, server);
        if (problem != "in use")
            return problem;
    }
    return "every port tried was taken by another process";
}

pid_t lighttpd_handler(const Lighttpd& server)
{
    Deadline deadline = deadline_after(std::chrono::seconds(5));
    for (;;) {
        std::vector<pid_t> children = children_of(server.process.pid);
        if (!children.empty())
            return children.front();
        if (Clock::now() >= deadline)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::string lighttpd_log(const Lighttpd& server) { return file_text(server.log); }
