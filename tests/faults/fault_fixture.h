// Common ground of the fault tests: the process tests' fixture (temp dir, fake
// camera, empty queue, no child left behind) plus a FastCGI handler and a
// reader of the zoom queue that the test can hold back.
#pragma once

#include "../process/fcgi_client.h"
#include "../process/process_fixture.h"

#include <cstdint>
#include <string>
#include <vector>

class FaultTest : public ProcessTest {
protected:
    void TearDown() override;

    // Starts the handler on path("handler.sock") with `env`; the camera's
    // settings when `env` is empty.
    void start(std::vector<std::string> env = {}, bool fresh_ipc_namespace = false);

    FcgiResponse get(const std::string& query) { return fcgi_get(handler.socket_path, query); }

    // Collected stderr of the handler so far.
    std::string handler_stderr();

    FcgiHandler handler;
};

// Descriptors `pid` holds, once the number has stopped changing (after an
// answer the handler still has to close the connection).
int settled_fd_count(pid_t pid);

// The answer's bytes, or why there was none.
void expect_answer(const FcgiResponse& response, const std::string& out);

// The zoom levels of every message waiting on the queue, oldest first.
std::vector<int32_t> queued_levels();

// Messages waiting on the queue right now; -1 when it does not exist.
long queued_count();

// Waits up to `ms` for the queue to hold `count` messages.
bool wait_for_queued(long count, int ms);

// Takes one message, waiting up to a second; false when none came.
bool take_one(int32_t& level);

// "zoom=10&zoom=20&..." for levels first..last.
std::string zoom_query(int first, int last);

// For the stand-alone runs (long_life, load_run): a fresh "/tmp/<prefix>-XXXXXX"
// in `dir` and a fake camera listening there, its record at the counts that
// report pan=90010, tilt=-45000, zoom=100.
bool start_camera_in_temp_dir(const char* prefix, std::string& dir, FakeCamera& camera);
