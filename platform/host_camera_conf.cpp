// Host stand-in for the configuration client: each setting is one datagram
// (key, NUL, value) to the configuration service's Unix socket.
#include "platform/camera_conf.h"
#include "platform/host_setting.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

static constexpr char kDefaultSocket[] = "/run/camera/conf.sock";

static struct sockaddr_un g_confAddr;
static bool g_confAddrValid;
static int g_confFd = -1;

__attribute__((constructor)) static void ReadConfSettings(void)
{
    g_confAddr.sun_family = AF_UNIX;
    // Too long a path leaves it invalid: every set fails.
    g_confAddrValid = ReadHostSetting("CAMERA_CONF_SOCKET", kDefaultSocket, g_confAddr.sun_path, sizeof g_confAddr.sun_path);
}

// A connected socket spares the kernel the path lookup on every send.
static bool ConnectConfSocket(void)
{
    g_confFd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (g_confFd < 0) return false;
    if (connect(g_confFd, reinterpret_cast<const sockaddr *>(&g_confAddr), sizeof g_confAddr) == 0) return true;
    close(g_confFd);
    g_confFd = -1;
    return false;
}

int KoConfSet(const char *key, const char *value)
{
    if (!g_confAddrValid) return -1;

    char nul = '\0';
    struct iovec parts[3] = {
        {const_cast<char *>(key), strlen(key)},
        {&nul, 1},
        {const_cast<char *>(value), strlen(value)},
    };
    struct msghdr msg;
    memset(&msg, 0, sizeof msg);
    msg.msg_iov = parts;
    msg.msg_iovlen = 3;

    // A restarted configuration service is a new socket: the old connection
    // refuses the send, and one fresh connection is tried. A missing
    // listener fails at once; a slow one makes the send wait, so nothing is
    // lost.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (g_confFd < 0 && !ConnectConfSocket()) return -1;
        ssize_t sent;
        do sent = sendmsg(g_confFd, &msg, MSG_NOSIGNAL);
        while (sent < 0 && errno == EINTR);
        if (sent >= 0) return 0;
        close(g_confFd);
        g_confFd = -1;
    }
    return -1;
}
