/*
 * Moves the process into a new IPC namespace and raises that namespace's msg_max so the zoom queue
 * can hold kZoomQueueDepth messages. Failures come back as text ending in errno's description, and
 * success comes back as an empty string.
 */
#include "ipc_namespace.h"

#include "platform/zoom_queue.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sched.h>
#include <unistd.h>

static const char kMsgMax[] = "/proc/sys/fs/mqueue/msg_max";

static std::string failed(const std::string& what) { return what + ": " + strerror(errno); }

std::string enter_ipc_namespace()
{
    if (unshare(CLONE_NEWIPC) != 0)
        return failed("unshare(CLONE_NEWIPC) (needs root)");
    // A new namespace starts with the kernel's default, whatever the machine's is.
    FILE* f = fopen(kMsgMax, "r+");
    long limit = 0;
    if (!f)
        return failed(std::string("open ") + kMsgMax);
    bool ok = fscanf(f, "%ld", &limit) == 1;
    // The limit is written only when it is lower, so a larger limit stays.
    if (ok && limit < kZoomQueueDepth)
        ok = fseek(f, 0, SEEK_SET) == 0 && fprintf(f, "%d\n", static_cast<int>(kZoomQueueDepth)) > 0;
    if (fclose(f) != 0 || !ok)
        return failed(std::string("raise ") + kMsgMax + " to " + std::to_string(kZoomQueueDepth));
    // The process id marks the namespace, as stack.py does.
    setenv("PTZ_IPC_NAMESPACE_OF", std::to_string(getpid()).c_str(), 1);
    return "";
}

// No limit is raised here.
bool enter_stock_ipc_namespace() { return unshare(CLONE_NEWIPC) == 0; }
