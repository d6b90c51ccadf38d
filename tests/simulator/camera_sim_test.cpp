// Runs the real camera-sim in a private IPC namespace (each test is a
// process of its own) and talks to it the way the handler does:
// configuration datagrams, zoom queue messages, and the shared record read
// back.
#include "ipc_namespace.h"
#include "time_limits.h"

#include "platform/zoom_queue.h"
#include "simulator/sim_endpoints.h"
#include "simulator/sim_state.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <mqueue.h>
#include <cctype>
#include <optional>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kPatience = 5s; // base limit of any wait for the simulator

struct Record {
    int32_t pan, tilt, zoom;
};

struct Sim {
    pid_t pid = -1;
    int out = -1; // read end of its stdout
    std::string pending;
};

class CameraSimTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root for a private IPC namespace";
        char dir_template[] = "/tmp/camera-sim-test.XXXXXX";
        ASSERT_NE(mkdtemp(dir_template), nullptr);
        dir_ = dir_template;
        socket_path_ = dir_ + "/run/conf.sock"; // "run" is for the simulator to create
        record_name_ = "/camera_sim_test." + std::to_string(getpid());
        setenv("CAMERA_INFO_SHM", record_name_.c_str(), 1);
        setenv("CAMERA_CONF_SOCKET", socket_path_.c_str(), 1);
    }

    void TearDown() override
    {
        for (Sim &sim : sims_)
            if (sim.pid > 0) {
                kill(sim.pid, SIGKILL);
                waitpid(sim.pid, nullptr, 0);
            }
        if (!dir_.empty()) {
            unlink(socket_path_.c_str());
            rmdir((dir_ + "/run").c_str());
            rmdir(dir_.c_str());
        }
        shm_unlink(record_name_.c_str());
    }

    // Starts camera-sim with the given options; returns its index in sims_.
    // With `with_notes`, its standard error comes on the same pipe.
    size_t start(std::vector<std::string> args, bool wait_ready = true, bool with_notes = false)
    {
        int pipefd[2];
        EXPECT_EQ(pipe2(pipefd, O_CLOEXEC), 0);
        args.insert(args.begin(), CAMERA_SIM_PATH);
        pid_t pid = fork();
        if (pid == 0) {
            dup2(pipefd[1], 1);
            if (with_notes)
                dup2(pipefd[1], 2);
            std::vector<char *> argv;
            for (std::string &a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(pipefd[1]);
        sims_.push_back({pid, pipefd[0], {}});
        if (wait_ready) {
            EXPECT_EQ(wait_for("the simulator's socket to answer", [&] { return socket_answers(); }), "");
        }
        return sims_.size() - 1;
    }

    // Connecting succeeds only while a simulator is bound to the socket.
    bool socket_answers() const
    {
        int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path_.c_str());
        bool ok = connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
        close(fd);
        return ok;
    }

    // "" once `pred` holds, else the step and its limit.
    template <class Pred> static std::string wait_for(const std::string &step, Pred pred)
    {
        const Deadline deadline = deadline_for(step, kPatience);
        while (!deadline.passed()) {
            if (pred())
                return "";
            std::this_thread::sleep_for(5ms);
        }
        return pred() ? "" : deadline.missed();
    }

    // The next line the simulator printed, or why none came.
    std::string next_line(size_t which = 0)
    {
        Sim &sim = sims_[which];
        const Deadline deadline = deadline_for("the simulator's next line", kPatience);
        for (;;) {
            if (size_t nl = sim.pending.find('\n'); nl != std::string::npos) {
                std::string line = sim.pending.substr(0, nl);
                sim.pending.erase(0, nl + 1);
                return line;
            }
            pollfd p{sim.out, POLLIN, 0};
            if (poll(&p, 1, ms_until(deadline)) <= 0)
                return "(no line: " + deadline.missed() + ")";
            char buf[256];
            ssize_t n = read(sim.out, buf, sizeof buf);
            if (n <= 0)
                return "(no line: the simulator closed its output)";
            sim.pending.append(buf, static_cast<size_t>(n));
        }
    }

    void send_conf(const std::string &key, const std::string &value)
    {
        std::string datagram = key + '\0' + value;
        int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path_.c_str());
        ssize_t sent = sendto(fd, datagram.data(), datagram.size(), 0,
                              reinterpret_cast<sockaddr *>(&addr), sizeof addr);
        close(fd);
        ASSERT_EQ(sent, static_cast<ssize_t>(datagram.size())) << std::strerror(errno);
    }

    static void send_zoom(int32_t level, unsigned char cmd = 0x95)
    {
        unsigned char msg[12] = {0, cmd};
        std::memcpy(msg + 4, &level, sizeof level);
        mqd_t q = mq_open("/3a_queue", O_WRONLY | O_CLOEXEC);
        ASSERT_NE(q, static_cast<mqd_t>(-1)) << std::strerror(errno);
        EXPECT_EQ(mq_send(q, reinterpret_cast<char *>(msg), sizeof msg, 10), 0);
        mq_close(q);
    }

    Record record() const
    {
        Record r{-1, -1, -1};
        int fd = shm_open(record_name_.c_str(), O_RDONLY | O_CLOEXEC, 0);
        if (fd < 0)
            return r;
        void *map = mmap(nullptr, 24, PROT_READ, MAP_SHARED, fd, 0);
        close(fd);
        if (map == MAP_FAILED)
            return r;
        auto *bytes = static_cast<const unsigned char *>(map);
        std::memcpy(&r.pan, bytes + 4, 4);
        std::memcpy(&r.tilt, bytes + 8, 4);
        std::memcpy(&r.zoom, bytes + 20, 4);
        munmap(map, 24);
        return r;
    }

    // The exit status of simulator `which` once it has ended by itself (-1
    // if it did not exit normally); a failure naming `step` when it does not
    // end in time, and it is killed.
    int ended(size_t which, const std::string &step)
    {
        Sim &sim = sims_[which];
        const Deadline deadline = deadline_for(step, kPatience);
        int status = 0;
        while (waitpid(sim.pid, &status, WNOHANG) == 0) {
            if (deadline.passed()) {
                ADD_FAILURE() << deadline.missed();
                kill(sim.pid, SIGKILL);
                waitpid(sim.pid, &status, 0);
                break;
            }
            std::this_thread::sleep_for(5ms);
        }
        sim.pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // Sends SIGTERM and returns the exit status.
    int stop(size_t which = 0)
    {
        kill(sims_[which].pid, SIGTERM);
        return ended(which, "the simulator's end after SIGTERM");
    }

    std::string dir_, socket_path_, record_name_;
    std::vector<Sim> sims_;
};

struct ConfCase {
    const char *name;
    const char *key;
    const char *value;
    const char *result; // log line after " -> "
    Record expected;
};

// Every row starts from pan 180 degrees (32000), tilt 30 degrees (2066), zoom 0.
const ConfCase kConfCases[] = {
    {"handler_round_trip", "pt.action.move.absolute", "90.000000,45.000000", "pan 16000 tilt 3100",
     {16000, 3100, 0}},
    {"pan_negative_turn_tilt_level", "pt.action.move.absolute", "270.000000,90.000000",
     "pan 48000 tilt 6199", {48000, 6199, 0}},
    {"fraction_rounds_half_up", "pt.action.move.absolute", "12.345000,0.000000", "pan 2195 tilt 0",
     {2195, 0, 0}},
    {"pan_wraps_tilt_clamps_high", "pt.action.move.absolute", "-90,120", "pan 48000 tilt 6199",
     {48000, 6199, 0}},
    {"full_turn_and_below_floor", "pt.action.move.absolute", "359.9999,-5", "pan 0 tilt 0",
     {0, 0, 0}},
    {"non_finite_pan_ignored", "pt.action.move.absolute", "inf,45.000000",
     "pan unchanged (not finite) tilt 3100", {32000, 3100, 0}},
    {"first_tilt_without_pan", "pt.action.move.absolute", ",45.000000",
     "pan unchanged (no number) tilt 3100", {32000, 3100, 0}},
    {"both_nan_ignored", "pt.action.move.absolute", "nan,-nan",
     "pan unchanged (not finite) tilt unchanged (not finite)", {32000, 2066, 0}},
    {"trailing_text_ignored", "pt.action.move.absolute", "10x,5 ",
     "pan unchanged (not a number) tilt unchanged (not a number)", {32000, 2066, 0}},
    {"no_comma", "pt.action.move.absolute", "90", "ignored (expected P,T in degrees)",
     {32000, 2066, 0}},
    // 640 px span 60 degrees at zoom 0 and 1.
    {"click_right_edge", "pt.click_on_center", "320,0", "pan 37333 tilt 2066", {37333, 2066, 0}},
    {"click_below_tilts_down", "pt.click_on_center", "0,180", "pan 32000 tilt 904",
     {32000, 904, 0}},
    {"click_far_up_left_clamps", "pt.click_on_center", "-640,-1000", "pan 21333 tilt 6199",
     {21333, 6199, 0}},
    {"click_bad_y_moves_pan_only", "pt.click_on_center", "-320,abc",
     "pan 26667 tilt unchanged (not a number)", {26667, 2066, 0}},
    {"unknown_key", "pt.action.move.relative", "1,1", "unknown key, ignored", {32000, 2066, 0}},
};

TEST_F(CameraSimTest, ConfigurationCommandsSetRecord)
{
    start({"--instant"});
    for (const ConfCase &c : kConfCases) {
        SCOPED_TRACE(c.name);
        send_conf("pt.action.move.absolute", "180,30");
        ASSERT_EQ(next_line(), "conf pt.action.move.absolute=180,30 -> pan 32000 tilt 2066");
        send_conf(c.key, c.value);
        std::string line = next_line();
        EXPECT_EQ(line.substr(line.find(" -> ") + 4), c.result) << line;
        Record r = record();
        EXPECT_EQ(r.pan, c.expected.pan);
        EXPECT_EQ(r.tilt, c.expected.tilt);
        EXPECT_EQ(r.zoom, c.expected.zoom);
    }
    // The key's control byte is escaped, so one command stays one log line.
    send_conf("a\nb", "\x01");
    EXPECT_EQ(next_line(), "conf a\\x0ab=\\x01 -> unknown key, ignored");
}

TEST_F(CameraSimTest, ZoomQueueAndZoomKeys)
{
    start({"--instant"});
    struct Step {
        int32_t level;
        unsigned char cmd;
        const char *line;
        int32_t zoom;
    } steps[] = {
        {3, 0x95, "queue zoom level 3 (prio 10) -> zoom 3", 3},
        {100, 0x95, "queue zoom level 100 (prio 10) -> zoom 30 (clamped)", 30},
        {-1, 0x95, "queue zoom level -1 (prio 10) -> zoom 0 (clamped)", 0},
        {10, 0x95, "queue zoom level 10 (prio 10) -> zoom 10", 10},
        {5, 0x12, "queue message kind 0 cmd 0x12 (prio 10) -> ignored", 10},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.line);
        send_zoom(s.level, s.cmd);
        EXPECT_EQ(next_line(), s.line);
        EXPECT_EQ(record().zoom, s.zoom);
    }
    // Clicks narrow with the zoom: at step 10 the 640 px view spans 6 degrees.
    send_conf("pt.click_on_center", "320,0");
    EXPECT_EQ(next_line(), "conf pt.click_on_center=320,0 -> pan 533 tilt 0");

    send_conf("lens.zoom_in", "1");
    EXPECT_EQ(next_line(), "conf lens.zoom_in=1 -> zoom toward 30");
    EXPECT_EQ(record().zoom, 30);
    send_conf("lens.zoom_out", "0");
    EXPECT_EQ(next_line(), "conf lens.zoom_out=0 -> zoom stops at 30");
    send_conf("lens.zoom_out", "2");
    EXPECT_EQ(next_line(), "conf lens.zoom_out=2 -> zoom toward 0");
    EXPECT_EQ(record().zoom, 0);
}

// At finite speed a move in progress and a zoom stopped part-way show in the record.
TEST_F(CameraSimTest, MotionIsVisibleAndZoomStopsPartWay)
{
    start({"--pan-speed", "10", "--zoom-speed=1"});
    send_conf("pt.action.move.absolute", "90,0");
    EXPECT_EQ(next_line(), "conf pt.action.move.absolute=90,0 -> pan 16000 tilt 0");
    ASSERT_EQ(wait_for("the head to start moving", [&] { return record().pan > 0; }), "");
    EXPECT_LT(record().pan, 16000); // 9 s to go at 10 deg/s

    send_conf("lens.zoom_in", "1");
    EXPECT_EQ(next_line(), "conf lens.zoom_in=1 -> zoom toward 30");
    ASSERT_EQ(wait_for("the lens to start zooming", [&] { return record().zoom >= 1; }), "");
    send_conf("lens.zoom_in", "0");
    std::string line = next_line();
    int32_t stopped = record().zoom;
    EXPECT_EQ(line, "conf lens.zoom_in=0 -> zoom stops at " + std::to_string(stopped));
    EXPECT_LT(stopped, 30);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(record().zoom, stopped);
    EXPECT_EQ(stop(), 0);
}

// What a handler running as that group needs, and nothing for anyone else;
// the record and socket vanish on SIGTERM, the queue stays.
TEST_F(CameraSimTest, GroupAccessAndCleanup)
{
    const group *gr = getgrnam("www-data");
    if (gr == nullptr)
        gr = getgrgid(0);
    ASSERT_NE(gr, nullptr);
    start({"--instant", "--group", gr->gr_name});

    struct stat st {};
    ASSERT_EQ(stat(("/dev/shm" + record_name_).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_gid, gr->gr_gid);
    ASSERT_EQ(stat(socket_path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0660u);
    EXPECT_EQ(st.st_gid, gr->gr_gid);
    ASSERT_EQ(stat((dir_ + "/run").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    mqd_t q = mq_open("/3a_queue", O_RDONLY | O_CLOEXEC);
    ASSERT_NE(q, static_cast<mqd_t>(-1));
    ASSERT_EQ(fstat(q, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0660u);
    EXPECT_EQ(st.st_gid, gr->gr_gid);
    mq_attr attr{};
    mq_getattr(q, &attr);
    EXPECT_EQ(attr.mq_maxmsg, kZoomQueueDepth);
    EXPECT_EQ(attr.mq_msgsize, static_cast<long>(sizeof(LensZoomMsg)));
    mq_close(q);

    EXPECT_EQ(stop(), 0);
    EXPECT_NE(access(socket_path_.c_str(), F_OK), 0);
    EXPECT_NE(access((dir_ + "/run").c_str(), F_OK), 0);
    EXPECT_NE(access(("/dev/shm" + record_name_).c_str(), F_OK), 0);
    q = mq_open("/3a_queue", O_RDONLY | O_CLOEXEC);
    EXPECT_NE(q, static_cast<mqd_t>(-1));
    mq_close(q);
}

// A queue found in place that another account made before the simulator
// started (open to all) is removed and made anew, and the simulator says so:
// what that account sends through the queue it made reaches nobody. One made
// by an account of the camera's group (the handler, when it came first) is kept.
TEST_F(CameraSimTest, QueueOfAnotherAccountIsReplacedOneOfTheGroupKept)
{
    const passwd *pw = getpwnam("nobody");
    const group *gr = getgrnam("www-data");
    ASSERT_TRUE(pw != nullptr && gr != nullptr) << "needs the account nobody and the group www-data";
    const uid_t squatter = pw->pw_uid;
    const gid_t camera_group = gr->gr_gid;
    const passwd *member = getpwnam("www-data");
    ASSERT_NE(member, nullptr);
    const uid_t member_uid = member->pw_uid;
    struct Row {
        const char *name;
        uid_t maker;
        bool replaced;
    } rows[] = {{"another account's", squatter, true}, {"an account of the group's", member_uid, false}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        mq_unlink("/3a_queue");
        pid_t child = fork();
        if (child == 0) {
            umask(0);
            mq_attr attr{};
            attr.mq_maxmsg = 100;
            attr.mq_msgsize = 12;
            _exit(setresgid(row.maker == squatter ? pw->pw_gid : camera_group, -1, -1) == 0 &&
                          setresuid(row.maker, row.maker, row.maker) == 0 &&
                          mq_open("/3a_queue", O_RDWR | O_CREAT | O_EXCL, 0666, &attr) != (mqd_t)-1
                      ? 0
                      : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "could not make the queue";
        // What its maker keeps open.
        mqd_t kept = mq_open("/3a_queue", O_WRONLY | O_CLOEXEC);
        ASSERT_NE(kept, (mqd_t)-1);

        size_t sim = start({"--instant", "--group", "www-data"}, true, true);
        std::string notes;
        for (std::string line = next_line(sim); line.find("camera-sim: record") == std::string::npos;
             line = next_line(sim)) {
            ASSERT_NE(line, "") << "no start-up line";
            notes += line + "\n";
        }
        EXPECT_EQ(notes.find("was made by uid " + std::to_string(row.maker)) != std::string::npos, row.replaced)
            << notes;
        unsigned char msg[12] = {0, 0x95, 0, 0, 7};
        ASSERT_EQ(mq_send(kept, reinterpret_cast<char *>(msg), sizeof msg, 10), 0);
        mq_close(kept);
        if (!row.replaced) {
            EXPECT_EQ(next_line(sim), "queue zoom level 7 (prio 10) -> zoom 7");
        }
        send_zoom(3);
        EXPECT_EQ(next_line(sim), "queue zoom level 3 (prio 10) -> zoom 3") << "the maker's message arrived";

        mqd_t q = mq_open("/3a_queue", O_RDONLY | O_CLOEXEC);
        struct stat st {};
        ASSERT_EQ(fstat(q, &st), 0);
        mq_close(q);
        EXPECT_EQ(st.st_uid, row.replaced ? 0 : member_uid);
        EXPECT_EQ(st.st_gid, camera_group);
        EXPECT_EQ(st.st_mode & 07777, 0660u);
        EXPECT_EQ(stop(sim), 0);
    }
}

// Pan turns without end stops: a move goes whichever way round is shorter,
// across 0 degrees either way. The first position seen on the way tells
// the direction (20 degrees a second: half a second for the short way, 17
// seconds for the long one).
TEST_F(CameraSimTest, PanGoesTheShortWayRound)
{
    start({"--pan-speed", "20"});
    const struct {
        const char *value;
        int32_t from, to;
    } moves[] = {
        {"350,0", 0, 62222},    // down through 0, not up through 180
        {"10,0", 62222, 1778},  // up through 0, not down through 180
    };
    for (const auto &move : moves) {
        SCOPED_TRACE(move.value);
        send_conf("pt.action.move.absolute", move.value);
        EXPECT_EQ(next_line(), std::string("conf pt.action.move.absolute=") + move.value + " -> pan " +
                                   std::to_string(move.to) + " tilt 0");
        int32_t seen = move.from;
        ASSERT_EQ(wait_for("the head to move", [&] { return (seen = record().pan) != move.from; }), "");
        bool across_zero = move.to < move.from ? seen > move.from || seen <= move.to : seen < move.from || seen >= move.to;
        EXPECT_TRUE(across_zero) << "first seen at pan " << seen << " on the way from " << move.from << " to "
                                 << move.to << ": the long way round";
        ASSERT_EQ(wait_for("the head to arrive", [&] { return record().pan == move.to; }), "") << "at " << record().pan;
    }
}

// A datagram of the longest size taken is taken whole; one byte more is
// refused whole, never cut.
TEST_F(CameraSimTest, DatagramAtTheSizeLimit)
{
    start({"--instant"});
    const std::string key = "pt.action.move.absolute", move = "90,45";
    // Leading zeros keep the pan what it is at any length.
    const std::string value = std::string(kDatagramMax - key.size() - 1 - move.size(), '0') + move;
    send_conf(key, value);
    std::string line = next_line();
    EXPECT_EQ(line.substr(line.find(" -> ") + 4), "pan 16000 tilt 3100") << line.size() << " characters";
    send_conf(key, "0" + value);
    EXPECT_EQ(next_line(), "conf datagram of " + std::to_string(kDatagramMax + 1) + " bytes -> ignored (too long)");
    EXPECT_EQ(record().pan, 16000);
}

// A second simulator on a live socket is refused and leaves the running one's
// record alone; after a crash the leftovers are replaced and the new one works.
TEST_F(CameraSimTest, LiveSocketRefusedStaleOneReplaced)
{
    start({"--instant"});
    send_conf("pt.action.move.absolute", "180,0");
    EXPECT_EQ(next_line(), "conf pt.action.move.absolute=180,0 -> pan 32000 tilt 0");
    size_t second = start({"--instant"}, false);
    EXPECT_EQ(ended(second, "the second simulator's refusal"), 1);
    EXPECT_EQ(record().pan, 32000);

    kill(sims_[0].pid, SIGKILL);
    waitpid(sims_[0].pid, nullptr, 0);
    sims_[0].pid = -1;
    ASSERT_EQ(access(socket_path_.c_str(), F_OK), 0); // left behind

    size_t third = start({"--instant"});
    send_conf("pt.action.move.absolute", "90,45");
    EXPECT_EQ(next_line(third), "conf pt.action.move.absolute=90,45 -> pan 16000 tilt 3100");
    EXPECT_EQ(record().pan, 16000);
}

// The control page times its reads by the simulator's speeds and turns a
// click into degrees as the simulator does: its figures are the
// simulator's, checked here since the page cannot include them.
TEST(ControlPage, TakesItsFiguresFromTheSimulator)
{
    std::ifstream in(CONTROL_PAGE_SCRIPT);
    std::stringstream text;
    text << in.rdbuf();
    const std::string page = text.str();
    ASSERT_FALSE(page.empty()) << "cannot read " << CONTROL_PAGE_SCRIPT;
    // "const NAME = N;" or, in an object, "NAME: N".
    auto figure = [&](const std::string &name) -> std::optional<double> {
        for (size_t at = page.find(name); at != std::string::npos; at = page.find(name, at + 1)) {
            if (at > 0 && (std::isalnum(static_cast<unsigned char>(page[at - 1])) || page[at - 1] == '_'))
                continue;
            size_t after = page.find_first_not_of(' ', at + name.size());
            if (after == std::string::npos || (page[after] != '=' && page[after] != ':'))
                continue;
            const char *start = page.c_str() + after + 1;
            char *end = nullptr;
            double value = std::strtod(start, &end);
            if (end != start)
                return value;
        }
        return std::nullopt;
    };
    const struct {
        const char *name;
        double simulator;
    } figures[] = {
        {"panDegPerSec", kDefaultPanDegPerSec},
        {"tiltDegPerSec", kDefaultTiltDegPerSec},
        {"zoomStepsPerSec", kDefaultZoomStepsPerSec},
        {"FRAME_WIDTH_PX", kViewWidthPx},
        {"WIDE_FIELD_OF_VIEW_DEG", kWideFieldOfViewDeg},
        {"ZOOM_MAX_STEPS", kZoomMax},
        {"TILT_MIN_DEG", -kTiltDegreesSpan}, // straight down
        {"TILT_MAX_DEG", 0},                 // level
    };
    for (const auto &f : figures) {
        std::optional<double> page_figure = figure(f.name);
        ASSERT_TRUE(page_figure.has_value()) << f.name << " is not in " << CONTROL_PAGE_SCRIPT;
        EXPECT_EQ(*page_figure, f.simulator) << f.name << " in " << CONTROL_PAGE_SCRIPT;
    }
}

} // namespace

int main(int argc, char **argv)
{
    bool listing = false;
    for (int i = 1; i < argc; ++i)
        listing = listing || std::strcmp(argv[i], "--gtest_list_tests") == 0;
    if (std::string error = listing || geteuid() != 0 ? "" : enter_ipc_namespace(); !error.empty()) {
        std::fprintf(stderr, "camera_sim_test: %s\n", error.c_str());
        return 2;
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
