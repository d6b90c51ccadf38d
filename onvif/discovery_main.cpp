// ptz-onvif-discovery: how a recorder finds the camera. Recorders send a
// Probe to a multicast group on the LAN; this answers each one that asks
// for a camera of this kind with where the device service is (a
// ProbeMatches, sent to the probe's sender alone). Nothing else is
// answered, and within a bound per second (discovery_rate.h).
//
// A program of its own, kept running by whatever starts the web server:
// the service's programs live only for a request, or as long as the web
// server keeps them, and none of them alone for the service's whole life.
// It runs as the service's user and needs no privilege (its port is above
// 1024); it reads nothing but datagrams on one network interface, and
// writes nothing but its own address in the state folder, once.
//
// Settings (environment, read at start):
//   PTZ_DISCOVERY_INTERFACE   the interface it answers on (e.g. eth0; lo on
//                             a development machine); required
//   PTZ_ONVIF_SERVICE_PORT    the port the web server serves /onvif/ at (80)
//   PTZ_ONVIF_SERVICE_SCHEME  http or https (http)
//   PTZ_ONVIF_STATE_DIR       where its address is kept (the service's)
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "onvif/device_uuid.h"
#include "onvif/discovery_probe.h"
#include "onvif/discovery_rate.h"
#include "onvif/log_line.h"
#include "onvif/operations.h"
#include "onvif/settings.h"

// A probe sent to the group is answered after a random wait up to this, so
// that the cameras on a LAN do not all answer at the same moment.
static constexpr int64_t kMaxAnswerDelayMs = 500;
// Answers waiting for their moment: no more than the rate lets through.
static constexpr size_t kWaitingAnswers = kAnswersPerSecond;

struct DiscoverySettings {
    unsigned interfaceIndex;
    char interfaceName[IF_NAMESIZE];
    const char *scheme;
    unsigned port;
};

// An answer due at `dueMs`, to the sender of a probe.
struct WaitingAnswer {
    bool used;
    int64_t dueMs;
    struct sockaddr_in to;
    struct in_addr local; // where the probe came in: the camera's address there
    char relatesTo[kMaxMessageIdBytes + 1];
};

static const int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP};
static volatile sig_atomic_t g_stop;
static WaitingAnswer g_waiting[kWaitingAnswers];
static SoapMessage g_message;
static Answer g_answer;

static void OnStop(int)
{
    g_stop = 1;
}

static int64_t NowMs(void)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

static bool ReadDiscoverySettings(DiscoverySettings *settings)
{
    const char *name = getenv("PTZ_DISCOVERY_INTERFACE");
    if (name == nullptr || *name == '\0' || strlen(name) >= sizeof settings->interfaceName) {
        LogLine("PTZ_DISCOVERY_INTERFACE must name the network interface to answer on", nullptr);
        return false;
    }
    memcpy(settings->interfaceName, name, strlen(name) + 1);
    settings->interfaceIndex = if_nametoindex(name);
    if (settings->interfaceIndex == 0) {
        LogLine("no network interface ", name);
        return false;
    }
    const char *scheme = getenv("PTZ_ONVIF_SERVICE_SCHEME");
    settings->scheme = scheme == nullptr ? "http" : scheme;
    if (strcmp(settings->scheme, "http") != 0 && strcmp(settings->scheme, "https") != 0) {
        LogLine("PTZ_ONVIF_SERVICE_SCHEME is http or https, not ", settings->scheme);
        return false;
    }
    const char *port = getenv("PTZ_ONVIF_SERVICE_PORT");
    if (port == nullptr) port = "80";
    char *end;
    unsigned long value = strtoul(port, &end, 10);
    if (*port < '0' || *port > '9' || *end != '\0' || value < 1 || value > 65535) {
        LogLine("PTZ_ONVIF_SERVICE_PORT is a port number, not ", port);
        return false;
    }
    settings->port = static_cast<unsigned>(value);
    return true;
}

// The socket on the discovery port, in the group on the one interface.
// Others may listen on the port too (a second camera service on a
// development machine); only this socket's own group is delivered to it.
static int OpenDiscoverySocket(const DiscoverySettings &settings)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int on = 1, off = 0;
    struct sockaddr_in any;
    memset(&any, 0, sizeof any);
    any.sin_family = AF_INET;
    any.sin_port = htons(kDiscoveryPort);
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    struct ip_mreqn group;
    memset(&group, 0, sizeof group);
    inet_pton(AF_INET, kDiscoveryGroup, &group.imr_multiaddr);
    group.imr_ifindex = static_cast<int>(settings.interfaceIndex);
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) != 0 ||
        setsockopt(fd, IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof off) != 0 ||
        bind(fd, reinterpret_cast<struct sockaddr *>(&any), sizeof any) != 0 ||
        setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group) != 0) {
        int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

// A sender an answer may go to: a host's own address and port, never a
// group, a broadcast or nobody.
static bool IsHostSender(const struct sockaddr_in &from)
{
    uint32_t address = ntohl(from.sin_addr.s_addr);
    return from.sin_port != 0 && address != INADDR_ANY && address != INADDR_BROADCAST && !IN_MULTICAST(address);
}

static void Wait(int64_t nowMs, const struct sockaddr_in &from, const struct in_pktinfo &arrival,
                 const Probe &probe)
{
    struct in_addr group;
    inet_pton(AF_INET, kDiscoveryGroup, &group);
    int64_t delay = 0;
    uint16_t random = 0;
    if (arrival.ipi_addr.s_addr == group.s_addr && RandomBytes(&random, sizeof random))
        delay = random % (kMaxAnswerDelayMs + 1);
    for (WaitingAnswer &waiting : g_waiting) {
        if (waiting.used) continue;
        waiting.used = true;
        waiting.dueMs = nowMs + delay;
        waiting.to = from;
        waiting.local = arrival.ipi_spec_dst;
        memcpy(waiting.relatesTo, probe.messageId, sizeof waiting.relatesTo);
        return;
    }
}

// One datagram: answered later when it is a probe for this camera from a
// host, on the interface, within the bounds; otherwise dropped, unlogged (a
// LAN may carry any number).
static void Receive(int fd, const DiscoverySettings &settings, AnswerRate *rate)
{
    static char datagram[kMaxDatagramBytes];
    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(struct in_pktinfo))];
    struct sockaddr_in from;
    struct iovec part = {datagram, sizeof datagram};
    struct msghdr header;
    memset(&header, 0, sizeof header);
    header.msg_name = &from;
    header.msg_namelen = sizeof from;
    header.msg_iov = &part;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    ssize_t n = recvmsg(fd, &header, MSG_DONTWAIT);
    if (n < 0 || (header.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0) return;
    const struct in_pktinfo *arrival = nullptr;
    for (struct cmsghdr *c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c))
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO)
            arrival = reinterpret_cast<const struct in_pktinfo *>(CMSG_DATA(c));
    if (arrival == nullptr || static_cast<unsigned>(arrival->ipi_ifindex) != settings.interfaceIndex) return;
    if (header.msg_namelen != sizeof from || !IsHostSender(from)) return;

    bool mismatch;
    Probe probe;
    if (ParseSoapEnvelope(datagram, static_cast<size_t>(n), &g_message, &mismatch) != nullptr) return;
    if (CheckProbe(g_message, &probe) != nullptr) return;
    int64_t now = NowMs();
    if (!TakeAnswer(rate, from.sin_addr.s_addr, now)) return;
    Wait(now, from, *arrival, probe);
}

// Sends what is due, from the address the probe came to.
static void SendDue(int fd, const DiscoverySettings &settings, const char *endpoint, uint32_t instanceId,
                    uint32_t *messageNumber)
{
    int64_t now = NowMs();
    for (WaitingAnswer &waiting : g_waiting) {
        if (!waiting.used || waiting.dueMs > now) continue;
        waiting.used = false;
        uint8_t random[16];
        char messageId[kUuidTextSize], local[INET_ADDRSTRLEN], deviceService[128];
        if (!RandomBytes(random, sizeof random) || inet_ntop(AF_INET, &waiting.local, local, sizeof local) == nullptr)
            continue;
        UuidText(random, messageId);
        snprintf(deviceService, sizeof deviceService, "%s://%s:%u%s", settings.scheme, local, settings.port,
                 kDeviceServicePath);
        ProbeAnswer answer = {waiting.relatesTo, messageId, endpoint, deviceService, instanceId, ++*messageNumber};
        WriteProbeMatches(answer, &g_answer);
        if (g_answer.overflow) continue;

        alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(struct in_pktinfo))];
        memset(control, 0, sizeof control);
        struct iovec part = {g_answer.text, g_answer.len};
        struct msghdr header;
        memset(&header, 0, sizeof header);
        header.msg_name = &waiting.to;
        header.msg_namelen = sizeof waiting.to;
        header.msg_iov = &part;
        header.msg_iovlen = 1;
        header.msg_control = control;
        header.msg_controllen = sizeof control;
        struct cmsghdr *c = CMSG_FIRSTHDR(&header);
        c->cmsg_level = IPPROTO_IP;
        c->cmsg_type = IP_PKTINFO;
        c->cmsg_len = CMSG_LEN(sizeof(struct in_pktinfo));
        struct in_pktinfo from;
        memset(&from, 0, sizeof from);
        from.ipi_spec_dst = waiting.local;
        memcpy(CMSG_DATA(c), &from, sizeof from);
        sendmsg(fd, &header, MSG_DONTWAIT); // a lost answer is a lost datagram: the recorder probes again
    }
}

// How long until the next answer is due; -1 when none waits.
static int PollTimeoutMs(void)
{
    int64_t now = NowMs(), next = -1;
    for (const WaitingAnswer &waiting : g_waiting) {
        if (!waiting.used) continue;
        int64_t left = waiting.dueMs > now ? waiting.dueMs - now : 0;
        if (next < 0 || left < next) next = left;
    }
    return static_cast<int>(next);
}

int main(void)
{
    DiscoverySettings settings;
    if (!ReadOnvifSettings() || !ReadDiscoverySettings(&settings)) return 1;
    char endpoint[kUuidTextSize];
    if (!KeepDeviceUuid(endpoint)) return 1;
    int fd = OpenDiscoverySocket(settings);
    if (fd < 0) {
        LogLine("cannot listen for discovery probes: ", strerror(errno));
        return 1;
    }

    // The stop signals are held back but while waiting, so that one cannot
    // land between a look at the flag and the wait.
    sigset_t stops, waiting;
    sigemptyset(&stops);
    for (int signal : kStopSignals) sigaddset(&stops, signal);
    sigprocmask(SIG_BLOCK, &stops, &waiting);
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = OnStop;
    for (int signal : kStopSignals) sigaction(signal, &action, nullptr);

    LogLine("answering discovery probes on ", settings.interfaceName);
    AnswerRate rate;
    StartAnswerRate(&rate, NowMs());
    uint32_t instanceId = static_cast<uint32_t>(time(nullptr)), messageNumber = 0;
    while (!g_stop) {
        int timeoutMs = PollTimeoutMs();
        struct timespec timeout = {timeoutMs / 1000, (timeoutMs % 1000) * 1000000L};
        struct pollfd input = {fd, POLLIN, 0};
        int ready = ppoll(&input, 1, timeoutMs < 0 ? nullptr : &timeout, &waiting);
        if (ready < 0 && errno != EINTR) {
            LogLine("discovery stopped: ", strerror(errno));
            close(fd);
            return 1;
        }
        if (ready > 0) Receive(fd, settings, &rate);
        SendDue(fd, settings, endpoint, instanceId, &messageNumber);
    }
    close(fd);
    return 0;
}
