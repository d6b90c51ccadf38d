// wrk through lighttpd against the real handler and a fake camera, then the
// camera's side counted against what wrk was answered:
//   every tilt sent exactly one absolute move, every tiltby one relative
//   move, every zoom one queue message, every report two zoom stops; per
//   connection in request order; no wrong answer and no 5xx.
//   load_run SECONDS ANSWERS_PER_CONNECTION CONNECTIONS
// wrk stops at SECONDS or when each connection has its answers, whichever
// comes first. Prints its figures; exit status 1 when a check fails.
#include "../process/lighttpd_server.h"
#include "../process/process_fixture.h"
#include "ipc_namespace.h"

#include <atomic>
#include <cinttypes>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <mqueue.h>
#include <sstream>
#include <sys/prctl.h>
#include <thread>
#include <unistd.h>

#ifndef LOAD_SCRIPT
#error "LOAD_SCRIPT must name mixed.lua"
#endif

namespace {

struct ThreadFigures {
    long sent = 0, answered = 0, wrong = 0, errors5xx = 0;
};

struct Seen {
    std::vector<long> tilts;     // 90 - tilt degrees, in arrival order
    std::vector<long> tiltbys;   // n of each relative move
    std::vector<long> zooms;     // n of each queue message
};

int failures = 0;

// One request's bound on an idle machine; a stall, never a figure.
constexpr double kRequestTimeoutS = 10;

void fail(const std::string& what)
{
    ++failures;
    fprintf(stderr, "load: %s\n", what.c_str());
}

// Reads the zoom queue until told to stop, as the lens process would.
void drain_queue(std::atomic<bool>& stop, std::vector<int32_t>& levels)
{
    mqd_t q = mq_open(kZoomQueue, O_RDONLY);
    while (q == static_cast<mqd_t>(-1) && !stop) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        q = mq_open(kZoomQueue, O_RDONLY);
    }
    char buf[64];
    while (q != static_cast<mqd_t>(-1)) {
        timespec until{};
        clock_gettime(CLOCK_REALTIME, &until);
        until.tv_nsec += 100 * 1000 * 1000;
        if (until.tv_nsec >= 1000000000L)
            until.tv_sec += 1, until.tv_nsec -= 1000000000L;
        ssize_t n = mq_timedreceive(q, buf, sizeof buf, nullptr, &until);
        if (n == 12) {
            int32_t level;
            memcpy(&level, buf + 4, 4);
            levels.push_back(level);
        } else if (stop) {
            break;
        }
    }
    if (q != static_cast<mqd_t>(-1))
        mq_close(q);
}

// Checks that `seen` is what requests 1..sent of kind `kind` give, in order:
// all of those answered, and the one in flight at the end at most.
void check_sequence(int t, const char* what, const std::vector<long>& seen, const ThreadFigures& f, int kind,
                    long (*value)(long n))
{
    std::vector<long> sent, answered;
    for (long n = 1; n <= f.sent; ++n)
        if (n % 4 == kind) {
            sent.push_back(value(n));
            if (n <= f.answered)
                answered.push_back(value(n));
        }
    if (seen != answered && seen != sent)
        fail("connection " + std::to_string(t) + ": " + std::to_string(seen.size()) + " " + what + " seen for " +
             std::to_string(answered.size()) + " answered (" + std::to_string(sent.size()) +
             " sent), or out of order");
}

long tilt_value(long n) { return 90 - n % 90; }
long same(long n) { return n; }

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: load_run SECONDS ANSWERS_PER_CONNECTION CONNECTIONS\n");
        return 2;
    }
    const int seconds = atoi(argv[1]), connections = atoi(argv[3]);
    const long answers = atol(argv[2]);
    // Zoom levels carry connection * 1000000 + request number, exact in a float.
    if (seconds <= 0 || answers <= 0 || answers >= 1000000 || connections <= 0 || connections > 16) {
        fprintf(stderr, "load_run: seconds, answers (below 1000000) and connections (at most 16) must be positive\n");
        return 2;
    }
    if (std::string error = enter_ipc_namespace(); !error.empty()) {
        fprintf(stderr, "load_run: %s\n", error.c_str());
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    prctl(PR_SET_CHILD_SUBREAPER, 1); // lighttpd's handler outlives it briefly

    std::string dir;
    FakeCamera camera;
    if (!start_camera_in_temp_dir("ptz-load", dir, camera))
        return 2;
    Lighttpd server;
    std::string problem = start_lighttpd(dir, camera, server);
    pid_t handler = problem.empty() ? lighttpd_handler(server) : -1;
    if (handler < 0) {
        fprintf(stderr, "load_run: %s\n", problem.empty() ? "lighttpd started no handler" : problem.c_str());
        kill_children();
        return 2;
    }

    std::atomic<bool> stop{false};
    std::vector<int32_t> levels;
    std::thread lens(drain_queue, std::ref(stop), std::ref(levels));

    SpawnSpec wrk;
    // wrk counts an answer later than its timeout as an error: the bound on one request scales too.
    const int request_timeout_s = static_cast<int>(std::ceil(kRequestTimeoutS * time_scale()));
    wrk.argv = {"wrk", "-t", std::to_string(connections), "-c", std::to_string(connections), "-d",
                std::to_string(seconds) + "s", "--timeout", std::to_string(request_timeout_s) + "s", "-s", LOAD_SCRIPT,
                "http://127.0.0.1:" + std::to_string(server.port) + "/ptz", "--", std::to_string(answers)};
    const char* path = getenv("PATH");
    wrk.env = {std::string("PATH=") + (path ? path : "/usr/bin:/bin")};
    // wrk is stopped at once should lighttpd or the handler end under it.
    ProcessRun run = run_process(wrk, "", deadline_for("wrk's end", std::chrono::seconds(seconds + 30)),
                                 {server.process.pid, server.server, handler});
    const std::string log = lighttpd_log(server);

    stop_lighttpd(server);
    kill_children();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop = true;
    lens.join();
    std::vector<std::string> datagrams = fake_camera_take(camera);
    fake_camera_stop(camera);
    zoom_queue_remove();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);

    if (run.subject_gone >= 0) {
        fprintf(stderr, "load_run: %s ended during the run; lighttpd's log:\n%s",
                run.subject_gone == handler ? "the handler" : "lighttpd", log.c_str());
        return 1;
    }
    if (!run.finished || !exited_zero(run.status)) {
        fprintf(stderr, "load_run: wrk failed (%s):\n%s%s",
                run.finished ? how_it_ended(run.status).c_str() : run.problem.c_str(), run.out.c_str(), run.err.c_str());
        return 1;
    }

    // wrk's figures.
    std::map<int, ThreadFigures> figures;
    long wrk_requests = 0, duration_us = 1, socket_errors = 0;
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);) {
        int t;
        ThreadFigures f;
        long e[5];
        if (sscanf(line.c_str(), "thread %d sent %ld answered %ld wrong %ld 5xx %ld", &t, &f.sent, &f.answered,
                   &f.wrong, &f.errors5xx) == 5)
            figures[t] = f;
        else if (sscanf(line.c_str(), "wrk requests %ld duration_us %ld connect %ld read %ld write %ld status %ld timeout %ld",
                        &wrk_requests, &duration_us, &e[0], &e[1], &e[2], &e[3], &e[4]) == 7)
            socket_errors = e[0] + e[1] + e[2] + e[4];
    }
    if (static_cast<int>(figures.size()) != connections) {
        fprintf(stderr, "load_run: no figures from wrk:\n%s%s", run.out.c_str(), run.err.c_str());
        return 1;
    }

    // The camera's side, split by connection.
    std::map<int, Seen> seen;
    long zoom_stops = 0, strays = 0;
    const std::string absolute = "pt.action.move.absolute", relative = "pt.click_on_center";
    for (const std::string& d : datagrams) {
        size_t nul = d.find('\0');
        std::string key = d.substr(0, nul), value = nul == std::string::npos ? "" : d.substr(nul + 1);
        int t = 0;
        long a = 0, b = 0;
        if (key == absolute && sscanf(value.c_str(), "%d.000000,%ld.000000", &t, &b) == 2)
            seen[t].tilts.push_back(b);
        else if (key == relative && sscanf(value.c_str(), "%d,%ld", &t, &a) == 2)
            seen[t].tiltbys.push_back(a);
        else if ((key == "lens.zoom_in" || key == "lens.zoom_out") && value == "0")
            ++zoom_stops;
        else
            ++strays;
    }
    for (int32_t level : levels)
        seen[level / 1000000].zooms.push_back(level % 1000000);

    long sent = 0, answered = 0, wrong = 0, errors5xx = 0, reports = 0, reports_sent = 0;
    for (const auto& [t, f] : figures) {
        sent += f.sent;
        answered += f.answered;
        wrong += f.wrong;
        errors5xx += f.errors5xx;
        reports += (f.answered + 1) / 4; // n % 4 == 3 for n in 1..answered
        reports_sent += (f.sent + 1) / 4;
        check_sequence(t, "absolute moves", seen[t].tilts, f, 0, tilt_value);
        check_sequence(t, "relative moves", seen[t].tiltbys, f, 1, same);
        check_sequence(t, "zoom messages", seen[t].zooms, f, 2, same);
    }
    if (zoom_stops < 2 * reports || zoom_stops > 2 * reports_sent)
        fail(std::to_string(zoom_stops) + " zoom stops for " + std::to_string(reports) + " reports answered");
    if (strays)
        fail(std::to_string(strays) + " datagrams no request asked for");
    if (wrong)
        fail(std::to_string(wrong) + " answers wrong");
    if (errors5xx)
        fail(std::to_string(errors5xx) + " answers with a 5xx status");
    if (socket_errors)
        fail(std::to_string(socket_errors) + " socket errors or timeouts in wrk");

    double secs = static_cast<double>(duration_us) / 1e6;
    printf("load: %d connections, %.2f s, %ld requests sent, %ld answered (%.0f per second over the run), %ld wrong, %ld 5xx, "
           "%ld socket errors (a connection that has its answers waits for the end)\n",
           connections, secs, sent, answered, static_cast<double>(answered) / secs, wrong, errors5xx, socket_errors);
    long tilts = 0, tiltbys = 0, zooms = 0;
    for (auto& [t, s] : seen)
        tilts += static_cast<long>(s.tilts.size()), tiltbys += static_cast<long>(s.tiltbys.size()),
            zooms += static_cast<long>(s.zooms.size());
    printf("load: camera received %ld absolute moves, %ld relative moves, %ld zoom messages, %ld zoom stops "
           "(%ld reports); %s\n",
           tilts, tiltbys, zooms, zoom_stops, reports, failures ? "MISMATCH" : "all matched, in order per connection");
    if (failures && !run.err.empty())
        fprintf(stderr, "load: wrk said:\n%s", run.err.c_str());
    return failures ? 1 : 0;
}
