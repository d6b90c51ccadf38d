/*
 * Helpers for the process tests: readable renderings of bytes and datagram lists, zoom message
 * decoding that also checks each message, and cleanup after killed test processes. The ProcessTest
 * fixture's SetUp makes a temp dir named with the pid and starts the fake camera in it.
 * expect_effects and read_queue take what the camera and the zoom queue received. TearDown stops
 * children before the camera and queue are removed.
 */
#include "process_fixture.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <unistd.h>

std::string escaped(const std::string& bytes)
{
    std::string out;
    for (char c : bytes) {
        // The unsigned value keeps bytes of 0x80 and up out of the control test, so they are
        // copied unchanged; 0x1b becomes \x1b.
        unsigned char u = static_cast<unsigned char>(c);
        if (c == '\r')
            out += "\\r";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\0')
            out += "\\0";
        else if (u < 0x20 || u == 0x7f) {
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02x", u);
            out += hex;
        } else
            out += c;
    }
    return out;
}

std::string shown(const std::vector<std::string>& datagrams)
{
    std::string out;
    for (const auto& d : datagrams)
        out += "  \"" + escaped(d) + "\"\n";
    return out.empty() ? "  (none)\n" : out;
}

std::vector<int32_t> levels_of(const std::vector<QueueMessage>& messages)
{
    std::vector<int32_t> levels;
    for (size_t i = 0; i < messages.size(); ++i) {
        int32_t level = zoom_level_of(messages[i].bytes);
        // Re-encoding the decoded level and comparing escaped bytes catches any other differing
        // byte; the level is kept even on a mismatch.
        EXPECT_EQ(escaped(messages[i].bytes), escaped(zoom_message(level))) << "message " << i;
        EXPECT_EQ(messages[i].priority, 10u) << "message " << i;
        levels.push_back(level);
    }
    return levels;
}

std::vector<int32_t> level_range(int32_t first, int32_t last)
{
    std::vector<int32_t> levels;
    for (int32_t level = first; level <= last; ++level)
        levels.push_back(level);
    return levels;
}

// Signal 0 only checks the pid: EPERM means a process exists under another user, so it counts as
// alive.
static bool process_alive(long pid) { return kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM; }

// Entries named <prefix><pid>-... whose test process is gone.
static void remove_orphans_in(const std::string& folder, const std::string& prefix)
{
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ignored)) {
        std::string name = entry.path().filename().string();
        if (name.rfind(prefix, 0) != 0)
            continue;
        // strtol stops at the dash after the pid: "ptz-process-1234-abc" gives 1234, and a name
        // without digits gives 0 and is skipped.
        long pid = strtol(name.c_str() + prefix.size(), nullptr, 10);
        if (pid > 0 && !process_alive(pid))
            std::filesystem::remove_all(entry.path(), ignored);
    }
}

void remove_stale_test_files()
{
    remove_orphans_in("/dev/shm", "ptz-test-");
    remove_orphans_in("/tmp", "ptz-process-");
}

bool start_camera_in_temp_dir(const char* prefix, std::string& dir, FakeCamera& camera)
{
    std::string tmpl = std::string("/tmp/") + prefix + "-XXXXXX";
    if (!mkdtemp(tmpl.data()))
        return false;
    dir = tmpl;
    return fake_camera_start(camera, dir + "/conf.sock") && fake_camera_set_record(camera, 16000, 3100, 10);
}

void ProcessTest::SetUp()
{
    // The pid in the name lets remove_stale_test_files find this dir if the process is killed
    // before TearDown.
    std::string tmpl = "/tmp/ptz-process-" + std::to_string(getpid()) + "-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
    ASSERT_TRUE(fake_camera_start(camera, path("conf.sock")));
    // Each test starts without a queue left by an earlier one.
    zoom_queue_remove();
}

void ProcessTest::TearDown()
{
    // Children go first, so no handler still uses the camera or the queue while they are removed.
    kill_children();
    fake_camera_stop(camera);
    zoom_queue_remove();
    std::error_code ignored;
    if (!dir.empty())
        std::filesystem::remove_all(dir, ignored);
}

void ProcessTest::expect_effects(const std::vector<std::string>& datagrams, const std::vector<int32_t>& zoom_levels)
{
    std::vector<std::string> got = fake_camera_take(camera);
    EXPECT_EQ(got, datagrams) << "received:\n" << shown(got) << "expected:\n" << shown(datagrams);
    EXPECT_EQ(levels_of(zoom_queue_take()), zoom_levels);
}

// How long the next message may take: a loaded machine may hold the sender back a while.
constexpr std::chrono::seconds kNextMessageTimeout{5};

std::vector<int32_t> ProcessTest::read_queue(size_t count)
{
    std::vector<QueueMessage> messages;
    while (messages.size() < count) {
        // Each message gets its own 5 s limit, so a count of 4 may take up to 20 s in all.
        Deadline next = deadline_for("queue message " + std::to_string(messages.size() + 1) + " of " +
                                         std::to_string(count),
                                     kNextMessageTimeout);
        std::optional<QueueMessage> m = zoom_queue_take_one(next);
        if (!m) {
            ADD_FAILURE() << next.missed();
            break;
        }
        messages.push_back(*m);
    }
    return levels_of(messages);
}
