// Common ground of the process, fault, long-life and load tests: a private
// temp dir, a fake camera whose socket lives there, an empty zoom queue, no
// child left behind, and the checks of what the camera received.
#pragma once

#include "expected.h"
#include "fake_camera.h"
#include "handler_process.h"
#include "zoom_queue.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

// Bytes shown readably in failure messages: CR, LF, NUL and other control
// bytes as escapes.
std::string escaped(const std::string& bytes);

// Datagrams shown one a line, escaped.
std::string shown(const std::vector<std::string>& datagrams);

// The levels the messages carry, each checked to be the handler's 12-byte
// message for its level at priority 10.
std::vector<int32_t> levels_of(const std::vector<QueueMessage>& messages);

// first, first + 1, ..., last.
std::vector<int32_t> level_range(int32_t first, int32_t last);

// Removes records and temp dirs left by test processes that were killed
// before they could clean up (a CTest timeout, say).
void remove_stale_test_files();

// For the stand-alone runs (long_life, load_run): a fresh "/tmp/<prefix>-XXXXXX"
// in `dir` and a fake camera listening there, its record at the counts that
// report pan=90010, tilt=-45000, zoom=100.
bool start_camera_in_temp_dir(const char* prefix, std::string& dir, FakeCamera& camera);

class ProcessTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // A path inside the test's temp dir.
    std::string path(const std::string& name) const { return dir + "/" + name; }

    std::vector<std::string> camera_env() const { return fake_camera_env(camera); }

    // Since the last look the camera received exactly `datagrams`, and the
    // queue holds exactly the messages for `zoom_levels` (it is emptied).
    void expect_effects(const std::vector<std::string>& datagrams, const std::vector<int32_t>& zoom_levels);

    // Takes messages off the queue one at a time, as the lens process does,
    // until `count` have come or one does not come in time (a failure); their
    // levels.
    std::vector<int32_t> read_queue(size_t count);

    std::string dir;
    FakeCamera camera;
};
