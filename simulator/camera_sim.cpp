// camera-sim: stands in for the camera processes that the PTZ handler talks
// to. It keeps the camera-information record, takes configuration
// datagrams and zoom queue messages, and moves a simulated head and lens at
// finite speeds. One thread, one poll loop.
#include "sim_commands.h"
#include "sim_endpoints.h"
#include "sim_motion.h"
#include "sim_state.h"

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <grp.h>
#include <poll.h>
#include <string>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Defaults for when CAMERA_INFO_SHM or CAMERA_CONF_SOCKET is unset or empty, as env_or decides.
constexpr const char *kDefaultRecordName = "/camera_info";
constexpr const char *kDefaultSocketPath = "/run/camera/conf.sock";
// Poll timeout while something moves, so motion is stepped about every 20 ms; idle, the loop
// blocks until something arrives.
constexpr int kTickMs = 20;
// Messages taken from one source per loop turn, so a flood cannot stall motion.
constexpr int kDrainLimit = 64;

// Command-line settings; the speeds start at the simulator's defaults, and parse_options
// overwrites only those given.
struct Options {
    double panDegPerSec = kDefaultPanDegPerSec;
    double tiltDegPerSec = kDefaultTiltDegPerSec;
    double zoomStepsPerSec = kDefaultZoomStepsPerSec;
    bool instant = false;
    std::string group; // empty: owner-only access
};

void print_usage(FILE *out)
{
    std::fprintf(out,
                 "usage: camera-sim [--instant] [--pan-speed DEG_PER_S] [--tilt-speed DEG_PER_S]\n"
                 "                  [--zoom-speed STEPS_PER_S] [--group NAME]\n"
                 "Environment: CAMERA_INFO_SHM (default %s), CAMERA_CONF_SOCKET (default %s).\n",
                 kDefaultRecordName, kDefaultSocketPath);
}

// Takes only a whole, finite, positive number: "", "5x", "inf", "nan", "0" and "-1" are refused
// and leave out unchanged.
bool parse_speed(const char *text, double &out)
{
    char *end = nullptr;
    double value = std::strtod(text, &end);
    if (end == text || *end != '\0' || !std::isfinite(value) || value <= 0)
        return false;
    out = value;
    return true;
}

// Accepts "--name value" and "--name=value". Returns false after printing why.
bool parse_options(int argc, char **argv, Options &opt)
{
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        std::string value;
        bool has_value = false;
        // Splits "--pan-speed=3" into arg "--pan-speed" and value "3"; only arguments starting
        // with "--" are split, so "-h=x" stays whole and is unknown.
        if (size_t eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = arg.substr(eq + 1);
            arg.resize(eq);
            has_value = true;
        }
        // Uses the inline value if there was one, else consumes the next argument and advances i
        // past it; false when no argument is left.
        auto take_value = [&]() -> bool {
            if (has_value)
                return true;
            if (i + 1 >= argc)
                return false;
            value = argv[++i];
            return true;
        };
        if (arg == "--help" || arg == "-h") {
            print_usage(stdout);
            std::exit(0);
        } else if (arg == "--instant" && !has_value) {
            opt.instant = true;
        } else if (arg == "--pan-speed" || arg == "--tilt-speed" || arg == "--zoom-speed") {
            double *target = arg == "--pan-speed"    ? &opt.panDegPerSec
                             : arg == "--tilt-speed" ? &opt.tiltDegPerSec
                                                     : &opt.zoomStepsPerSec;
            // A bad value is refused outright; parse_speed has then left the field as it was.
            if (!take_value() || !parse_speed(value.c_str(), *target)) {
                std::fprintf(stderr, "camera-sim: %s needs a positive number\n", arg.c_str());
                return false;
            }
        } else if (arg == "--group") {
            if (!take_value() || value.empty()) {
                std::fprintf(stderr, "camera-sim: --group needs a group name\n");
                return false;
            }
            opt.group = value;
        } else {
            std::fprintf(stderr, "camera-sim: unknown option %s\n", argv[i]);
            print_usage(stderr);
            return false;
        }
    }
    return true;
}

const char *env_or(const char *name, const char *fallback)
{
    const char *value = std::getenv(name);
    return value != nullptr && value[0] != '\0' ? value : fallback;
}

double now_seconds()
{
    // Monotonic, so a change of the wall clock never makes a motion step negative or huge.
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Each datagram: key, one NUL, value. Log lines go to `lines`.
void drain_conf_socket(int fd, SimState &state, std::vector<std::string> &lines)
{
    unsigned char buf[kDatagramMax];
    // At most kDrainLimit datagrams per turn; any left keep the descriptor readable, so the next
    // poll returns at once.
    for (int n = 0; n < kDrainLimit; ++n) {
        // With MSG_TRUNC, recv returns a datagram's full length even when it exceeded buf, which
        // is how an oversized one is caught.
        ssize_t len = recv(fd, buf, sizeof buf, MSG_TRUNC);
        // EAGAIN or EINTR ends this drain quietly; other errors are logged and end it too, the
        // socket staying in the poll set.
        if (len < 0) {
            if (errno != EAGAIN && errno != EINTR)
                std::fprintf(stderr, "camera-sim: receiving datagram: %s\n", std::strerror(errno));
            return;
        }
        auto size = static_cast<size_t>(len);
        if (size > sizeof buf) {
            lines.push_back("conf datagram of " + std::to_string(size) +
                            " bytes -> ignored (too long)");
            continue;
        }
        std::string_view text(reinterpret_cast<const char *>(buf), size);
        // The first NUL splits key from value, so a value may itself hold NULs: "a\0b\0c" gives
        // key "a" and value "b\0c".
        size_t nul = text.find('\0');
        if (nul == std::string_view::npos) {
            lines.push_back("conf " + sim_printable(text) +
                            " -> ignored (no NUL between key and value)");
            continue;
        }
        lines.push_back(sim_apply_conf(state, text.substr(0, nul), text.substr(nul + 1)));
    }
}

// Returns false when the queue failed for good and should not be polled again.
bool drain_zoom_queue(mqd_t queue, std::vector<char> &buf, SimState &state,
                      std::vector<std::string> &lines)
{
    for (int n = 0; n < kDrainLimit; ++n) {
        unsigned priority = 0;
        // buf is sized to the queue's mq_msgsize in run; a smaller buffer makes mq_receive fail
        // with EMSGSIZE, which would drop the queue.
        ssize_t len = mq_receive(queue, buf.data(), buf.size(), &priority);
        if (len < 0) {
            if (errno == EAGAIN || errno == EINTR)
                return true;
            std::fprintf(stderr, "camera-sim: receiving from %s: %s\n", ZOOM_QUEUE_NAME,
                         std::strerror(errno));
            return false;
        }
        lines.push_back(sim_apply_zoom_message(state, reinterpret_cast<unsigned char *>(buf.data()),
                                               static_cast<size_t>(len), priority));
    }
    return true;
}

// SIGINT and SIGTERM arrive through a descriptor in the poll set. They are
// reset to default first: a shell starts background jobs with SIGINT ignored.
int open_signal_fd()
{
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    // Ignored so that writing to a closed peer returns an error rather than ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    // Blocked so the two signals wait on the signalfd instead of taking their default action.
    if (sigprocmask(SIG_BLOCK, &set, nullptr) != 0)
        return -1;
    return signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
}

// Returns 1 when poll fails and 0 on SIGINT or SIGTERM, leaving ep open for main to close.
int run(const Options &opt, const SimSpeeds &speeds, Endpoints &ep, int sigfd)
{
    SimState state;
    write_record(ep, sim_record_values(state));

    std::vector<char> queue_buf;
    if (ep.queue != static_cast<mqd_t>(-1)) {
        mq_attr attr{};
        mq_getattr(ep.queue, &attr);
        // A failed mq_getattr leaves attr zeroed, and the buffer then gets one byte rather than
        // none.
        queue_buf.resize(static_cast<size_t>(attr.mq_msgsize > 0 ? attr.mq_msgsize : 1));
    }
    // Without a queue this is -1, which poll skips; it is set to -1 again when the queue fails for
    // good.
    int queue_fd = ep.queue; // on Linux, a pollable descriptor

    double last = now_seconds();
    for (;;) {
        // In instant mode moving is always false, so poll waits without a timeout.
        bool moving = !opt.instant && sim_is_moving(state);
        pollfd fds[3] = {{sigfd, POLLIN, 0}, {ep.socketFd, POLLIN, 0}, {queue_fd, POLLIN, 0}};
        int rc = poll(fds, 3, moving ? kTickMs : -1);
        // An interrupted poll is not an error: the turn still steps motion and rewrites the
        // record.
        if (rc < 0 && errno != EINTR) {
            std::fprintf(stderr, "camera-sim: poll: %s\n", std::strerror(errno));
            return 1;
        }
        // Motion up to now runs toward the old targets; new commands start from here.
        double t = now_seconds();
        // Real elapsed time is passed, since poll may return early or late; last moves on even
        // when idle, so idle time never counts as motion.
        if (moving)
            sim_step(state, speeds, t - last);
        last = t;

        // A signal ends the loop before this turn's messages are taken; the read only feeds the
        // log line.
        if (fds[0].revents != 0) {
            signalfd_siginfo info{};
            if (read(sigfd, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
                std::fprintf(stderr, "camera-sim: %s, stopping\n", strsignal(static_cast<int>(info.ssi_signo)));
            return 0;
        }
        std::vector<std::string> lines;
        if (fds[1].revents != 0)
            drain_conf_socket(ep.socketFd, state, lines);
        if (fds[2].revents != 0 && !drain_zoom_queue(ep.queue, queue_buf, state, lines))
            queue_fd = -1;
        // Runs after this turn's commands, so the moves they start are settled in the record
        // written next.
        if (opt.instant)
            sim_arrive(state);
        // Record first: an instant move is in the record by the time its line shows.
        write_record(ep, sim_record_values(state));
        for (const std::string &line : lines)
            std::printf("%s\n", line.c_str());
    }
}

} // namespace

int main(int argc, char **argv)
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    Options opt;
    if (!parse_options(argc, argv, opt))
        return 2;

    // No group asked for; otherwise the named group's id goes to every endpoint call below.
    Access access{false, 0};
    if (!opt.group.empty()) {
        const group *gr = getgrnam(opt.group.c_str());
        if (gr == nullptr) {
            std::fprintf(stderr, "camera-sim: no group named %s\n", opt.group.c_str());
            return 2;
        }
        access = {true, gr->gr_gid};
    }
    // Nothing is ever created wider than asked for below.
    umask(077);

    // Set up before any endpoint, so a SIGINT or SIGTERM during setup stays pending and ends the
    // loop at its first poll.
    int sigfd = open_signal_fd();
    if (sigfd < 0) {
        std::fprintf(stderr, "camera-sim: signals: %s\n", std::strerror(errno));
        return 1;
    }

    Endpoints ep;
    ep.recordName = env_or("CAMERA_INFO_SHM", kDefaultRecordName);
    ep.socketPath = env_or("CAMERA_CONF_SOCKET", kDefaultSocketPath);
    // Claim the socket path, open the record, open the queue, bind the socket; the first error
    // stops the rest, but a queue error is only reported.
    std::string err = claim_conf_socket(ep, access);
    if (err.empty())
        err = open_record(ep, access);
    if (err.empty()) {
        std::string qerr = open_zoom_queue(ep, access);
        if (!ep.queueNote.empty())
            std::fprintf(stderr, "camera-sim: %s\n", ep.queueNote.c_str());
        if (!qerr.empty())
            std::fprintf(stderr, "camera-sim: %s; zoom messages %s\n", qerr.c_str(),
                         ep.queue == static_cast<mqd_t>(-1) ? "will not be seen" : "may not arrive");
        err = bind_conf_socket(ep, access);
    }
    if (!err.empty()) {
        std::fprintf(stderr, "camera-sim: %s\n", err.c_str());
        close_endpoints(ep);
        return 1;
    }

    // Degrees per second become counts per second: 90 deg/s of pan is a quarter of
    // kPanCountsPerTurn each second.
    SimSpeeds speeds{opt.panDegPerSec / 360.0 * kPanCountsPerTurn,
                     opt.tiltDegPerSec / kTiltDegreesSpan * kTiltCountsSpan, opt.zoomStepsPerSec};
    if (opt.instant)
        std::fprintf(stderr, "camera-sim: record %s, socket %s, queue %s; moves are instant\n",
                     ep.recordName.c_str(), ep.socketPath.c_str(), ZOOM_QUEUE_NAME);
    else
        std::fprintf(stderr,
                     "camera-sim: record %s, socket %s, queue %s; pan %g deg/s, tilt %g deg/s, "
                     "zoom %g steps/s\n",
                     ep.recordName.c_str(), ep.socketPath.c_str(), ZOOM_QUEUE_NAME,
                     opt.panDegPerSec, opt.tiltDegPerSec, opt.zoomStepsPerSec);

    int status = run(opt, speeds, ep, sigfd);
    // Endpoints and the signal descriptor are closed whatever run returned.
    close_endpoints(ep);
    close(sigfd);
    return status;
}
