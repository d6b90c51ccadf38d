// The process tests run the real handler binary. Each test runs in a process
// of its own (one CTest entry per test) and moves into a private IPC namespace
// first, so the fixed queue name "/3a_queue" is never shared.
#include "ipc_namespace.h"
#include "process_fixture.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    bool listing = false;
    for (int i = 1; i < argc; ++i)
        listing = listing || strcmp(argv[i], "--gtest_list_tests") == 0;
    if (std::string error = listing ? "" : enter_ipc_namespace(); !error.empty()) {
        fprintf(stderr, "%s: %s\n", argv[0], error.c_str());
        return 2;
    }
    testing::InitGoogleTest(&argc, argv);
    if (!listing)
        remove_stale_test_files();
    // Pipes made for children must not land on a closed standard descriptor.
    for (int fd = 0; fd < 3; ++fd)
        if (fcntl(fd, F_GETFD) < 0 && open("/dev/null", O_RDWR) != fd)
            return 2;
    // A handler that goes away mid-request must fail a test, not kill it.
    signal(SIGPIPE, SIG_IGN);
    return RUN_ALL_TESTS();
}
