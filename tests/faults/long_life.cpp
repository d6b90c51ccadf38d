// One FastCGI process through many mixed requests: well-formed and refused,
// GET and POST, kept-alive and abandoned connections, malformed records.
//   long_life memcheck N   the handler under valgrind memcheck for N requests;
//                          fails on any memory error or byte definitely or
//                          indirectly lost (prints memcheck's summaries)
//   long_life rss N        the handler alone; prints its resident memory after
//                          1,000 requests and after N, and fails when it grew
//                          by more than 8 KiB
// Every answer is checked; a wrong one fails the run, and the run stops as
// soon as the handler has ended.
#include "../process/fcgi_fixture.h"
#include "ipc_namespace.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The allowed growth of the handler's resident memory, in KiB, between the reading at
// kRssFirstMark requests and the reading at the end of the run.
constexpr long kRssSlackKiB = 8;
// Also the smallest total that main accepts, so the first reading is taken unless the handler ends
// sooner.
constexpr long kRssFirstMark = 1000;

struct Exchange {
    FcgiRequest request;
    std::string answer;
};

std::vector<Exchange> mixed_requests()
{
    // Exactly kMaxPairs pairs, which is answered OK; the same query with "&zoom=10" appended has
    // one pair too many and gets 413.
    const std::string many_pairs = "a=1" + repeated("&a=1", kMaxPairs - 1);
    const CgiRequest zoom_post = post_request("", "zoom=1");
    FcgiRequest big_params = fcgi_request(get_request("pan=1000&tilt=-1000"));
    big_params.params.emplace_back("HTTP_X_" + std::string(300, 'N'), std::string(5000, 'v'));
    auto plain = [](const CgiRequest& request) { return fcgi_request(request); };
    // The first two entries must stay commands answered with kOk, because kept-alive connections
    // in one_step reuse only those two.
    return {
        {plain(get_request("pan=90000&tilt=-45000")), kOk},
        {plain(get_request("panby=120&tiltby=-35")), kOk},
        {plain(get_request("zoom=35&ZOOM=1e20&zoom=abc")), kOk},
        {plain(get_request("")), report_response("90010", "45000", "100")},
        {plain(post_request("", "pan=-90000&tilt=0&zoom=100")), kOk},
        {plain(get_request("panby=" + std::string(200, '1') + "&tiltby=1&zoom=%00&pan%00=1&tilt=%zz")), kOk},
        {plain(get_request(many_pairs)), kOk},
        {big_params, kOk},
        {plain(get_request("zoom=1&x=" + std::string(kMaxQueryBytes, 'q'))), refusal("414 URI Too Long", "query string too long")},
        {plain(get_request(many_pairs + "&zoom=10")), refusal("413 Content Too Large", "too many parameters")},
        {plain(with_length(zoom_post, std::to_string(kMaxBodyBytes + 1))),
         refusal("413 Content Too Large", "request body too large")},
        {plain(with_length(zoom_post, "abc")), refusal("400 Bad Request", "invalid content length")},
        {plain(with_length(zoom_post, "20")), refusal("400 Bad Request", "request body incomplete")},
        {plain(post_request("", "zoom=1", "text/plain")), refusal("415 Unsupported Media Type", "unsupported content type")},
    };
}

long rss_kib(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return atol(line.c_str() + 6);
    return -1;
}

struct Run {
    long requests = 0, wrong = 0;
};

// Counts one request; `fault` is "" when it was answered right.
void count(Run& run, const std::string& fault, const char* what)
{
    ++run.requests;
    // Every wrong answer is counted, but only the first five are printed.
    if (!fault.empty() && ++run.wrong <= 5)
        fprintf(stderr, "long_life: %s, request %ld: %s\n", what, run.requests, fault.c_str());
}

// Request `n` of the run: every 16th connection carries three requests, every
// 50th is abandoned half-way, every 97th starts with a malformed record.
void one_step(Run& run, const std::string& socket, const std::vector<Exchange>& mix, long n)
{
    // The checks below are tried in order and the first match wins: step 799 is both a 50th and a
    // 16th, and it is abandoned.
    const Exchange& e = mix[static_cast<size_t>(n) % mix.size()];
    if (n % 50 == 49) {
        int fd = fcgi_connect(socket);
        std::string bytes = fcgi_encode(e.request);
        write_all(fd, bytes.substr(0, bytes.size() / 2), deadline_for("sending half a request", kRunTimeout));
        close_fd(fd);
        // Counted as a request although no answer is read, so an abandoned connection can never
        // count as wrong.
        ++run.requests;
    } else if (n % 97 == 96) {
        int fd = fcgi_connect(socket);
        const Deadline deadline = deadline_for("the end of a malformed request", kRunTimeout);
        write_all(fd, fcgi_record(kFcgiBeginRequest, 1, std::string(8, '\0'), 2), deadline);
        // Closing the write side lets the handler see end of input after the single record instead
        // of waiting for more.
        shutdown(fd, SHUT_WR);
        FcgiResponse r = fcgi_read_response(fd, 1, deadline);
        close_fd(fd);
        // Closed without an answer is the right answer here.
        count(run, !r.ended && r.out.empty() ? "" : "answered: " + answer_fault(r, ""), "malformed record");
    } else if (n % 16 == 15) {
        int fd = fcgi_connect(socket);
        for (uint16_t id = 1; id <= 3; ++id) {
            // Alternates between mix[0] and mix[1] with ids 1 to 3, each counted as its own
            // request, so one step can add three to run.requests.
            FcgiRequest r = mix[(static_cast<size_t>(n) + id) % 2].request; // two commands
            r.keep_conn = true;
            r.id = id;
            count(run, answer_fault(fcgi_exchange(fd, r, deadline_for("an answer on a kept connection", kRunTimeout)), kOk),
                  "kept-alive connection");
        }
        close_fd(fd);
    } else {
        count(run, answer_fault(fcgi_call(socket, e.request, deadline_for("the handler's answer", kRunTimeout)), e.answer),
              "request");
    }
}

int run_main(bool memcheck, long total)
{
    // Ignored so that a write to a connection the handler has closed fails with an error instead
    // of ending this process.
    signal(SIGPIPE, SIG_IGN);
    std::string dir;
    FakeCamera camera;
    if (!start_camera_in_temp_dir("ptz-long-life", dir, camera))
        return 2;
    const std::vector<Exchange> mix = mixed_requests();

    const std::string log = dir + "/memcheck.log";
    if (memcheck)
        setenv("PTZ_HANDLER_EMULATOR",
               ("valgrind --tool=memcheck --leak-check=full --show-leak-kinds=definite,indirect "
                "--errors-for-leak-kinds=definite,indirect --error-exitcode=99 --log-file=" + log).c_str(),
               1);
    FcgiHandler handler;
    if (!start_fcgi_handler(handler, dir + "/handler.sock", fake_camera_env(camera))) {
        fprintf(stderr, "long_life: cannot start the handler\n");
        return 2;
    }

    Run run;
    long rss_first = -1;
    std::string gone;
    // n counts steps, not requests; the run stops at total requests or as soon as handler_gone
    // reports anything.
    for (long n = 0; run.requests < total && gone.empty(); ++n) {
        one_step(run, handler.socket_path, mix, n);
        gone = handler_gone(handler);
        // Every tenth step drains the queue and the camera, doing their readers' part, so a full
        // zoom queue never holds up the handler's send.
        if (n % 10 == 0) {
            zoom_queue_take(); // the lens process's part
            fake_camera_take(camera);
        }
        // Taken the first time the count reaches the mark; since a kept connection adds three,
        // that can be anywhere from 1,000 to 1,002.
        if (rss_first < 0 && run.requests >= kRssFirstMark)
            rss_first = rss_kib(handler.pid);
    }
    zoom_queue_take();
    long rss_last = rss_kib(handler.pid);

    // Already set when the handler ended on its own; otherwise SIGTERM is sent and its end is
    // awaited for up to 60 seconds.
    std::optional<int> status = handler.status;
    // memcheck writes its findings before the handler ends.
    const Deadline ended = deadline_for("the handler's end after SIGTERM", std::chrono::seconds(60));
    if (gone.empty()) {
        kill(handler.pid, SIGTERM);
        status = reap(handler.pid, ended);
    } else {
        fprintf(stderr, "long_life: %s after %ld requests\n", gone.c_str(), run.requests);
    }
    collect_output(handler);
    fake_camera_stop(camera);

    // A run passes only if the handler lived to the end, no answer was wrong and it exited with
    // status 0.
    bool ok = gone.empty() && run.wrong == 0 && status && exited_zero(*status);
    printf("long_life: %ld requests in one process, %ld answered wrongly, %s\n", run.requests, run.wrong,
           status ? how_it_ended(*status).c_str() : ("killed: " + ended.missed()).c_str());
    if (memcheck) {
        std::ifstream in(log);
        std::string line;
        while (std::getline(in, line))
            if (line.find("lost:") != std::string::npos || line.find("ERROR SUMMARY") != std::string::npos ||
                line.find("in use at exit") != std::string::npos || line.find("no leaks are possible") != std::string::npos ||
                line.find("Invalid") != std::string::npos)
                printf("  memcheck:%s\n", line.substr(line.find(' ')).c_str());
    } else {
        printf("long_life: resident memory after %ld requests %ld KiB, after %ld requests %ld KiB (growth %ld KiB, "
               "allowed %ld)\n",
               kRssFirstMark, rss_first, run.requests, rss_last, rss_last - rss_first, kRssSlackKiB);
        // rss_first > 0 fails a run whose first reading was never taken or could not be read.
        ok = ok && rss_first > 0 && rss_last - rss_first <= kRssSlackKiB;
    }
    if (!handler.err_text.empty())
        printf("long_life: handler stderr: %s\n", handler.err_text.c_str());
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return ok ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    std::string mode = argc > 1 ? argv[1] : "";
    long total = argc > 2 ? atol(argv[2]) : 0;
    // atol gives 0 for a count that isn't a number, which this check refuses like any total under
    // kRssFirstMark.
    if ((mode != "memcheck" && mode != "rss") || total < kRssFirstMark) {
        fprintf(stderr, "usage: long_life memcheck|rss REQUESTS (at least %ld)\n", kRssFirstMark);
        return 2;
    }
    // Entered before the camera and the handler are started, so the handler, as a child process,
    // runs inside the same namespace.
    if (std::string error = enter_ipc_namespace(); !error.empty()) {
        fprintf(stderr, "long_life: %s\n", error.c_str());
        return 2;
    }
    return run_main(mode == "memcheck", total);
}
