/* Drives one FastCGI responder the way lighttpd does: the program is started
 * with a listening Unix socket as descriptor 0, and each request is one
 * connection (begin, parameters, empty body) answered and closed. Requests
 * go one after another, as fast as the responder answers; the queries given
 * are used in turn. It talks through the tests' FastCGI client (fcgi_client/).
 *
 *   bench-fcgi-client -s SOCKET -n COUNT [-q QUERY | -b BODY_FILE]... [-M METHOD] [-m AFTER]...
 *                     [-t MAX_SECONDS] -- PROGRAM [ARG]...
 *
 * After request number AFTER (each -m) it prints the responder's resident
 * memory, "after=AFTER vmrss_kb=KB". At the end it prints "requests=N
 * seconds=S per_second=R cpu_ns_per_request=C", where C is the processor
 * time the responder itself used per request after the first (from
 * /proc/PID/schedstat: start-up and every other process left out). Then it
 * stops the responder with SIGUSR1 (the kit's accept returns and the program
 * ends normally, which valgrind needs to write its results) and waits for
 * it. Every answer must be a header and end in "OK\r\n" without a Status
 * line, or with a METHOD other than GET (default) be a refusal: a Status line
 * first and no OK. With -b, each request is instead a POST of that file as
 * a SOAP body to /onvif/ptz_service (the files used in turn), and every
 * answer must be "Status: 200 OK" and a whole envelope. The exit status is
 * 1 when one was not, or the time limit cut the run short. */
#include "fcgi_client.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::chrono::seconds kIoTimeout{120}; // a program under valgrind starts slowly
const std::string kHeader = "Content-Type:text/plain\r\n\r\n";
const std::string kOk = "OK\r\n";
const std::string kStatus = "Status: ";
const std::string kSoapOk = "Status: 200 OK\r\n";
const std::string kSoapEnd = "</env:Envelope>\n";

/* The variables lighttpd passes for a request without a body (or, with a
 * SOAP `body`, for a POST of it), so the kit does the same work. */
std::string encoded_request(const std::string &method, const std::string &query, const std::string &body)
{
    const bool soap = !body.empty();
    const std::string path = soap ? "/onvif/ptz_service" : "/ptz";
    FcgiRequest request;
    request.params = {
        {"CONTENT_LENGTH", std::to_string(body.size())},
        {"QUERY_STRING", query},
        {"REQUEST_URI", path + (query.empty() ? "" : "?" + query)},
        {"REDIRECT_STATUS", "200"},
        {"SCRIPT_NAME", soap ? "/onvif" : "/ptz"},
        {"SCRIPT_FILENAME", "/var/www/ptz"},
        {"DOCUMENT_ROOT", "/var/www"},
        {"REQUEST_METHOD", soap ? "POST" : method},
        {"SERVER_PROTOCOL", "HTTP/1.1"},
        {"SERVER_SOFTWARE", "lighttpd/1.4.69"},
        {"GATEWAY_INTERFACE", "CGI/1.1"},
        {"REQUEST_SCHEME", "http"},
        {"SERVER_PORT", "8080"},
        {"SERVER_ADDR", "127.0.0.1"},
        {"SERVER_NAME", "127.0.0.1"},
        {"REMOTE_ADDR", "127.0.0.1"},
        {"REMOTE_PORT", "40000"},
        {"HTTP_HOST", "127.0.0.1:8080"},
    };
    if (soap)
        request.params.emplace_back("CONTENT_TYPE", "application/soap+xml; charset=utf-8");
    request.body = body;
    return fcgi_encode(request);
}

bool ends_with(const std::string &text, const std::string &tail)
{
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

/* A plain OK, or when `refused` a Status line first and no OK; for a SOAP
 * request, 200 and a whole envelope. */
bool answered(const FcgiResponse &response, bool refused, bool soap)
{
    const std::string &out = response.out;
    if (!response.ended)
        return false;
    if (soap)
        return out.rfind(kSoapOk, 0) == 0 && ends_with(out, kSoapEnd);
    if (refused)
        return out.rfind(kStatus, 0) == 0 && !ends_with(out, kOk);
    return out.rfind(kHeader, 0) == 0 && ends_with(out, kOk);
}

/* One request on a fresh connection; "" when the answer is the one expected. */
std::string run_one(const std::string &path, const std::string &request, bool refused, bool soap)
{
    int fd = fcgi_connect(path);
    if (fd < 0)
        return "cannot connect";
    const Deadline deadline = deadline_in(kIoTimeout, "the responder's answer");
    FcgiResponse response;
    if (write_all(fd, request, deadline))
        response = fcgi_read_response(fd, 1, deadline);
    else
        response.problem = deadline.failed("cannot send");
    close_fd(fd);
    if (answered(response, refused, soap))
        return "";
    return response.problem.empty() ? "answered \"" + response.out.substr(0, 60) + "\"" : response.problem;
}

long file_number(const std::string &path, const char *format)
{
    FILE *f = fopen(path.c_str(), "r");
    if (f == nullptr)
        return -1;
    long value = -1;
    char line[256];
    while (fgets(line, sizeof line, f) != nullptr)
        if (sscanf(line, format, &value) == 1)
            break;
    fclose(f);
    return value;
}

long vmrss_kb(pid_t pid) { return file_number("/proc/" + std::to_string(pid) + "/status", "VmRSS: %ld"); }

/* Nanoseconds the process has run on a processor so far. */
long cpu_ns(pid_t pid) { return file_number("/proc/" + std::to_string(pid) + "/schedstat", "%ld"); }

int listening_socket(const std::string &path)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path)
        return -1;
    path.copy(addr.sun_path, path.size());
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    unlink(path.c_str());
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(fd, 64) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int usage(const char *self)
{
    fprintf(stderr,
            "usage: %s -s SOCKET -n COUNT [-q QUERY | -b BODY_FILE]... [-M METHOD] [-m AFTER]... [-t MAX_SECONDS] "
            "-- PROGRAM [ARG]...\n",
            self);
    return 2;
}

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

int main(int argc, char **argv)
{
    std::string socket_path, method = "GET";
    long count = 0, max_seconds = 300;
    std::vector<std::string> queries, bodies;
    std::vector<long> marks;
    int opt;
    while ((opt = getopt(argc, argv, "s:n:q:b:M:m:t:")) != -1) {
        switch (opt) {
        case 's': socket_path = optarg; break;
        case 'n': count = strtol(optarg, nullptr, 10); break;
        case 'q': queries.emplace_back(optarg); break;
        case 'b': {
            std::ifstream file(optarg, std::ios::binary);
            bodies.emplace_back(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
            if (!file || bodies.back().empty())
                return usage(argv[0]);
            queries.emplace_back(optarg); // named by its file in messages
            break;
        }
        case 'M': method = optarg; break;
        case 'm': marks.push_back(strtol(optarg, nullptr, 10)); break;
        case 't': max_seconds = strtol(optarg, nullptr, 10); break;
        default: return usage(argv[0]);
        }
    }
    const bool soap = !bodies.empty();
    if (socket_path.empty() || count <= 0 || optind >= argc || (soap && bodies.size() != queries.size()))
        return usage(argv[0]); // -q and -b do not mix
    if (queries.empty())
        queries.emplace_back("");
    signal(SIGPIPE, SIG_IGN);

    int listener = listening_socket(socket_path);
    if (listener < 0) {
        perror("fcgi-client: listen");
        return 1;
    }
    pid_t pid = fork();
    if (pid < 0) {
        perror("fcgi-client: fork");
        return 1;
    }
    if (pid == 0) {
        if (dup2(listener, 0) < 0)
            _exit(127);
        if (listener != 0)
            close(listener);
        signal(SIGPIPE, SIG_DFL);
        execvp(argv[optind], argv + optind);
        _exit(127);
    }
    close(listener);

    std::vector<std::string> requests;
    for (size_t i = 0; i < queries.size(); ++i)
        requests.push_back(soap ? encoded_request(method, "", bodies[i]) : encoded_request(method, queries[i], ""));
    const bool refused = method != "GET";

    int failed = 0;
    long done = 0, cpu_after_first = 0;
    const auto start = std::chrono::steady_clock::now();
    while (done < count) {
        const size_t which = static_cast<size_t>(done) % requests.size();
        if (std::string fault = run_one(socket_path, requests[which], refused, soap); !fault.empty()) {
            fprintf(stderr, "fcgi-client: request %ld (%s, %s \"%.60s\") got no %s: %s\n", done + 1,
                    soap ? "POST" : method.c_str(), soap ? "body" : "query", queries[which].c_str(),
                    soap ? "SOAP answer" : refused ? "refusal" : "plain OK", fault.c_str());
            failed = 1;
            break;
        }
        ++done;
        if (done == 1)
            cpu_after_first = cpu_ns(pid);
        for (long mark : marks)
            if (mark == done)
                printf("after=%ld vmrss_kb=%ld\n", done, vmrss_kb(pid));
        if ((done & 255) == 0 && seconds_since(start) > static_cast<double>(max_seconds)) {
            fprintf(stderr, "fcgi-client: time limit of %ld s reached after %ld requests\n", max_seconds, done);
            failed = 1;
            break;
        }
    }
    const double seconds = seconds_since(start);
    const long cpu = cpu_ns(pid) - cpu_after_first;
    printf("requests=%ld seconds=%.3f per_second=%.0f cpu_ns_per_request=%.0f\n", done, seconds,
           seconds > 0 ? static_cast<double>(done) / seconds : 0.0,
           done > 1 ? static_cast<double>(cpu) / static_cast<double>(done - 1) : 0.0);
    fflush(stdout);

    kill(pid, SIGUSR1);
    int status = 0;
    const Deadline ended = deadline_in(kIoTimeout, "the responder's end after SIGUSR1");
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (ended.passed()) {
            fprintf(stderr, "fcgi-client: %s; killing it\n", ended.missed().c_str());
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            failed = 1;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    unlink(socket_path.c_str());
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fprintf(stderr, "fcgi-client: responder ended with status %#x\n", status);
        failed = 1;
    }
    return failed;
}
