#include "process_fixture.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <unistd.h>

std::string shown(const std::vector<std::string>& datagrams)
{
    std::string out;
    for (const auto& d : datagrams) {
        out += "  \"";
        for (char c : d)
            out += c == '\0' ? std::string("\\0") : std::string(1, c);
        out += "\"\n";
    }
    return out.empty() ? "  (none)\n" : out;
}

static bool process_alive(long pid) { return kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM; }

// Entries named <prefix><pid>-... whose test process is gone.
static void remove_orphans_in(const std::string& folder, const std::string& prefix)
{
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ignored)) {
        std::string name = entry.path().filename().string();
        if (name.rfind(prefix, 0) != 0)
            continue;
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

void ProcessTest::SetUp()
{
    std::string tmpl = "/tmp/ptz-process-" + std::to_string(getpid()) + "-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
    ASSERT_TRUE(fake_camera_start(camera, path("conf.sock")));
    zoom_queue_remove();
}

void ProcessTest::TearDown()
{
    kill_children();
    fake_camera_stop(camera);
    zoom_queue_remove();
    std::error_code ignored;
    if (!dir.empty())
        std::filesystem::remove_all(dir, ignored);
}
