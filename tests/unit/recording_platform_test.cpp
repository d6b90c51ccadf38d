// The tests' stand-ins for the platform: used as the real platform would
// refuse, they stop the test and say how; what they record is whole.
#include "tests/support/recording_platform.h"

#include <csignal>
#include <gtest/gtest.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/olm_debug.h"
#include "service/zoom_command.h"

namespace {

// How a child that ran a misuse ended: whether it aborted, and what it wrote to standard error.
struct Ending {
    bool aborted;       // stopped by abort()
    std::string said;   // on standard error
};

// Runs `misuse` in a child process.
Ending RunInChild(void (*misuse)())
{
    int err[2];
    // Without a pipe no child runs, and the row fails with aborted false and the reason.
    if (pipe(err) != 0) return {false, "no pipe"};
    pid_t pid = fork();
    if (pid == 0) {
        dup2(err[1], STDERR_FILENO);
        close(err[0]);
        misuse();
        // Reached only if misuse returned. _exit ends the child without running exit handlers, and
        // aborted stays false.
        _exit(0);
    }
    close(err[1]);
    std::string said;
    char buf[256];
    // Reads until end of file, which comes only because the parent closed its own write end first.
    for (ssize_t n; (n = read(err[0], buf, sizeof buf)) > 0;) said.append(buf, static_cast<size_t>(n));
    close(err[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // Only death by SIGABRT counts as aborted; a normal exit or another signal does not.
    return {WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT, said};
}

} // namespace

TEST(RecordingPlatform, MisuseStopsTheTestSayingHow)
{
#ifdef PTZ_UNIT_TESTS_EMULATED
    GTEST_SKIP() << "qemu-user's child of a fork dies at once; the stand-ins are the same code on the host";
#endif
    const struct {
        const char *what;
        void (*misuse)();
        const char *says;
    } rows[] = {
        {"a zoom send after the queue was closed",
         [] {
             ResetPlatform(nullptr);
             CloseZoomQueue();
             HandleAbsolutePosition_Zoom("10");
         },
         "misused: SendZoomMessage with no open zoom queue"},
        {"a second open of the queue",
         [] {
             ResetPlatform(nullptr);
             // The row's expected message shows the queue is open after ResetPlatform, so this
             // open is a second one.
             OpenZoomQueue();
         },
         "misused: OpenZoomQueue while the queue is open"},
    };
    for (const auto &row : rows) {
        Ending ending = RunInChild(row.misuse);
        EXPECT_TRUE(ending.aborted) << row.what << ": went on; said " << ending.said;
        EXPECT_NE(ending.said.find(row.says), std::string::npos) << row.what << ": said " << ending.said;
    }
}

TEST(RecordingPlatform, DebugLinesAreRecordedWhole)
{
    ResetPlatform(nullptr);
    // A long key and value check that the line is kept whole, both in debugLines and as a debug
    // event.
    const std::string key(127, 'k'), value(1000, 'v');
    olmdebug("(%s,%s)", key.c_str(), value.c_str());
    ASSERT_EQ(g_platformRecord.debugLines.size(), 1u);
    EXPECT_EQ(g_platformRecord.debugLines[0], "(" + key + "," + value + ")");
    EXPECT_EQ(g_platformRecord.events, std::vector<std::string>{"debug (" + key + "," + value + ")"});
}
