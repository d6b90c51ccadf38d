// The process tests run the real handler binary. Each test runs in a process
// of its own (one CTest entry per test) and moves into a private IPC namespace
// first, so the fixed queue name "/3a_queue" is never shared.
#include "process_fixture.h"
#include "zoom_queue.h"

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    if (!GTEST_FLAG_GET(list_tests)) {
        std::string error;
        if (!zoom_queue_private_namespace(error)) {
            fprintf(stderr, "process_tests: %s\n", error.c_str());
            return 2;
        }
        remove_stale_test_files();
    }
    // Pipes made for children must not land on a closed standard descriptor.
    for (int fd = 0; fd < 3; ++fd)
        if (fcntl(fd, F_GETFD) < 0 && open("/dev/null", O_RDWR) != fd)
            return 2;
    // A handler that goes away mid-request must fail a test, not kill it.
    signal(SIGPIPE, SIG_IGN);
    return RUN_ALL_TESTS();
}
