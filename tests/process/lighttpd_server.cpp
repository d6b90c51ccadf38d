/*
 * Launches the serving stack through stack.py and waits for its "port=P pid=S" line; later code
 * finds lighttpd's handler child or stops the whole stack. start_lighttpd fills the Lighttpd
 * record that the other functions read, so it must succeed first: the log path, port, lighttpd's
 * pid and the stack.py child. Every wait polls every 10 ms against a Deadline.
 */
#include "lighttpd_server.h"

#include "stack_client.h"
#include "time_limits.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// The form the tests run: the development form scripts/serve runs.
constexpr const char* kServedForm = "lighttpd-fastcgi";
// stack.py copies the handler and starts lighttpd; a loaded machine is slow at both.
constexpr std::chrono::seconds kStartTimeout{60};
// lighttpd stopping its handler, and stack.py waiting for both.
constexpr std::chrono::seconds kStopServerTimeout{60};
// lighttpd starting its handler once it listens.
constexpr std::chrono::seconds kHandlerStartTimeout{30};

static std::string file_text(const std::string& name)
{
    std::ifstream in(name);
    // A missing or unreadable file gives an empty string, so failure messages still build.
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string start_lighttpd(const std::string& dir, const FakeCamera& camera, Lighttpd& server, int port)
{
    server.log = dir + "/lighttpd.log";
    std::vector<std::string> args = {"serve", kServedForm, "--handler", handler_command().back(), "--log", server.log,
                                     "--camera", camera.shm_name, camera.conf_socket};
    if (port > 0)
        args.insert(args.end(), {"--port", std::to_string(port)});
    SpawnSpec launch;
    launch.argv = stack_command(args);
    const char* path = getenv("PATH");
    // The child gets only PATH, with the sbin directories appended so that programs kept there are
    // found.
    launch.env = {std::string("PATH=") + (path ? path : "/usr/bin:/bin") + ":/usr/sbin:/sbin"};
    launch.stop_gently = true;
    if (!spawn(launch, server.process))
        return "cannot start stack.py";
    close_fd(server.process.in);
    // Non-blocking pipes let read_available return at once, so each pass can also check whether
    // stack.py ended and whether time ran out.
    set_nonblocking(server.process.out);
    set_nonblocking(server.process.err);
    // "port=P pid=S" once lighttpd listens.
    std::string said, complaint;
    const Deadline ready = deadline_for("lighttpd's start (stack.py serve)", kStartTimeout);
    for (;;) {
        read_available(server.process.out, said);
        read_available(server.process.err, complaint);
        // Both numbers and the newline are required: a partly arrived "port=8080 pid=12" of pid
        // 123 would otherwise be taken with the wrong pid.
        if (sscanf(said.c_str(), "port=%d pid=%d", &server.port, &server.server) == 2 && said.find('\n') != std::string::npos)
            break;
        int status = 0;
        bool ended = waitpid(server.process.pid, &status, WNOHANG) == server.process.pid;
        // An exited child is reported with how it ended; one still running at the deadline is
        // stopped first, so no stack is left behind.
        if (ended || ready.passed()) {
            if (!ended)
                stop_lighttpd(server);
            read_available(server.process.err, complaint);
            close_fd(server.process.out);
            close_fd(server.process.err);
            return "lighttpd did not start (" + (ended ? "stack.py serve ended: " + how_it_ended(status) : ready.missed()) +
                   "): " + complaint + file_text(server.log);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    close_fd(server.process.out);
    close_fd(server.process.err);
    return "";
}

bool stop_lighttpd(Lighttpd& server)
{
    kill(server.process.pid, SIGTERM);
    // True only when reap gets stack.py back within the stop timeout.
    return reap(server.process.pid, deadline_for("lighttpd's stop", kStopServerTimeout)).has_value();
}

pid_t lighttpd_handler(const Lighttpd& server)
{
    const Deadline deadline = deadline_for("lighttpd's handler", kHandlerStartTimeout);
    for (;;) {
        // The first child of lighttpd's pid is taken as the handler.
        std::vector<pid_t> children = children_of(server.server);
        if (!children.empty())
            return children.front();
        if (deadline.passed()) {
            fprintf(stderr, "%s\n", deadline.missed().c_str());
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::string lighttpd_log(const Lighttpd& server) { return file_text(server.log); }
