// Creates, guards and removes the record, the configuration socket and the zoom queue.
#include "sim_endpoints.h"

#include "sim_commands.h"

#include "platform/camera_info.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

constexpr size_t kRecordSize = sizeof(CameraInfo);
constexpr size_t kPanOffset = offsetof(CameraInfo, panPos);
constexpr size_t kTiltOffset = offsetof(CameraInfo, tiltPos);
constexpr size_t kZoomOffset = offsetof(CameraInfo, zoomPos);

std::string failed(const std::string &what)
{
    return what + ": " + std::strerror(errno);
}

// Hands an object to the group (mode `group_mode`) or keeps it to the owner.
bool grant_fd(int fd, const Access &access, mode_t group_mode)
{
    if (!access.hasGroup)
        return fchmod(fd, group_mode & 0700) == 0;
    return fchown(fd, static_cast<uid_t>(-1), access.gid) == 0 && fchmod(fd, group_mode) == 0;
}

bool grant_path(const std::string &path, const Access &access, mode_t group_mode)
{
    if (!access.hasGroup)
        return chmod(path.c_str(), group_mode & 0700) == 0;
    return chown(path.c_str(), static_cast<uid_t>(-1), access.gid) == 0 &&
           chmod(path.c_str(), group_mode) == 0;
}

// Creates the missing directories above the socket, each usable by the group.
std::string make_socket_dirs(Endpoints &ep, const Access &access)
{
    std::string path = ep.socketPath;
    for (size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        std::string dir = path.substr(0, slash);
        if (mkdir(dir.c_str(), 0700) == 0) {
            ep.createdDirs.push_back(dir);
            if (!grant_path(dir, access, 0750))
                return failed("setting access of " + dir);
        } else if (errno != EEXIST) {
            return failed("creating " + dir);
        }
    }
    return {};
}

// A socket file that nobody listens on is left over from a run that did
// not clean up; one that answers belongs to a running simulator.
std::string clear_stale_socket(const sockaddr_un &addr)
{
    struct stat st {};
    if (lstat(addr.sun_path, &st) != 0)
        return errno == ENOENT ? std::string{} : failed(std::string("checking ") + addr.sun_path);
    if (!S_ISSOCK(st.st_mode))
        return std::string(addr.sun_path) + " exists and is not a socket";
    int probe = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (probe < 0)
        return failed("socket");
    int rc = connect(probe, reinterpret_cast<const sockaddr *>(&addr), sizeof addr);
    int err = errno;
    close(probe);
    if (rc == 0)
        return std::string(addr.sun_path) + " is in use by another process";
    if (err != ECONNREFUSED) {
        errno = err;
        return failed(std::string("checking ") + addr.sun_path);
    }
    if (unlink(addr.sun_path) != 0)
        return failed(std::string("removing stale ") + addr.sun_path);
    return {};
}

bool socket_address(const std::string &path, sockaddr_un &addr)
{
    addr.sun_family = AF_UNIX;
    if (path.empty() || path[0] != '/' || path.size() >= sizeof addr.sun_path)
        return false;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return true;
}

// Root, this process's own account, or (with a group) an account of that
// group, which has the queue's access anyway: the handler, when it came first.
bool trusted_owner(uid_t owner, const Access &access)
{
    if (owner == 0 || owner == geteuid())
        return true;
    if (!access.hasGroup)
        return false;
    const passwd *pw = getpwuid(owner);
    if (pw == nullptr)
        return false;
    if (pw->pw_gid == access.gid)
        return true;
    std::string name = pw->pw_name;
    const group *gr = getgrgid(access.gid);
    for (char **member = gr != nullptr ? gr->gr_mem : nullptr; member != nullptr && *member != nullptr; ++member)
        if (name == *member)
            return true;
    return false;
}

std::string account_name(uid_t uid)
{
    const passwd *pw = getpwuid(uid);
    return "uid " + std::to_string(uid) + (pw != nullptr ? " (" + sim_printable(pw->pw_name) + ")" : "");
}

void store(unsigned char *record, size_t offset, int32_t value)
{
    // Aligned 32-bit stores: the handler reads each value live, unlocked.
    __atomic_store_n(reinterpret_cast<int32_t *>(record + offset), value, __ATOMIC_RELAXED);
}

} // namespace

std::string open_record(Endpoints &ep, const Access &access)
{
    const char *name = ep.recordName.c_str();
    if (shm_unlink(name) != 0 && errno != ENOENT)
        return failed(std::string("removing stale record ") + name);
    // O_EXCL: the record is ours, with our access, never one planted before us.
    int fd = shm_open(name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return failed(std::string("creating record ") + name);
    ep.recordFd = fd;
    if (ftruncate(fd, kRecordSize) != 0)
        return failed(std::string("sizing record ") + name);
    if (!grant_fd(fd, access, 0640))
        return failed(std::string("setting access of record ") + name);
    void *map = mmap(nullptr, kRecordSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED)
        return failed(std::string("mapping record ") + name);
    ep.record = static_cast<unsigned char *>(map);
    return {};
}

std::string claim_conf_socket(Endpoints &ep, const Access &access)
{
    sockaddr_un addr{};
    if (!socket_address(ep.socketPath, addr))
        return "socket path must be absolute and shorter than " +
               std::to_string(sizeof addr.sun_path) + " bytes: " + sim_printable(ep.socketPath);
    if (std::string err = make_socket_dirs(ep, access); !err.empty())
        return err;
    return clear_stale_socket(addr);
}

std::string bind_conf_socket(Endpoints &ep, const Access &access)
{
    sockaddr_un addr{};
    if (!socket_address(ep.socketPath, addr))
        return "bad socket path";
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return failed("socket");
    // Made with the group and mode it keeps: a client never finds the
    // socket without the group's access (the grant below only confirms it).
    const gid_t own_gid = getegid();
    const bool as_group = access.hasGroup && setegid(access.gid) == 0;
    const mode_t old_mask = umask(access.hasGroup ? 0117 : 0177);
    const int bound = bind(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr);
    const int bind_errno = errno;
    umask(old_mask);
    if (as_group && setegid(own_gid) != 0) {
        close(fd);
        return failed("taking back group " + std::to_string(own_gid));
    }
    if (bound != 0) {
        errno = bind_errno;
        std::string err = failed("binding " + ep.socketPath);
        close(fd);
        return err;
    }
    ep.socketFd = fd;
    if (!grant_path(ep.socketPath, access, 0660))
        return failed("setting access of " + ep.socketPath);
    return {};
}

std::string open_zoom_queue(Endpoints &ep, const Access &access)
{
    mq_attr attr{};
    attr.mq_maxmsg = kZoomQueueDepth;
    attr.mq_msgsize = sizeof(LensZoomMsg);
    constexpr int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC;
    bool created = true;
    mqd_t q = mq_open(ZOOM_QUEUE_NAME, flags | O_CREAT | O_EXCL, 0600, &attr);
    if (q == static_cast<mqd_t>(-1) && errno == EEXIST) {
        created = false;
        q = mq_open(ZOOM_QUEUE_NAME, flags);
        struct stat st {};
        if (q != static_cast<mqd_t>(-1) && fstat(q, &st) == 0 && !trusted_owner(st.st_uid, access)) {
            // Whoever made it keeps it: they could read every zoom and send their own.
            mq_close(q);
            ep.queueNote = std::string(ZOOM_QUEUE_NAME) + " was made by " + account_name(st.st_uid) +
                           ", not by root, this account or the camera's group: removed and made anew";
            if (mq_unlink(ZOOM_QUEUE_NAME) != 0 && errno != ENOENT)
                return failed(std::string("removing ") + ZOOM_QUEUE_NAME + " of " + account_name(st.st_uid));
            created = true;
            q = mq_open(ZOOM_QUEUE_NAME, flags | O_CREAT | O_EXCL, 0600, &attr);
        }
    }
    if (q == static_cast<mqd_t>(-1)) {
        std::string err = failed(std::string("opening queue ") + ZOOM_QUEUE_NAME);
        if (errno == EINVAL)
            err += " (is /proc/sys/fs/mqueue/msg_max below " + std::to_string(kZoomQueueDepth) + "?)";
        return err;
    }
    ep.queue = q;
    // A queue found in place keeps its access unless a group was asked for.
    // On Linux the queue descriptor is a file descriptor of the mqueue file system.
    if ((created || access.hasGroup) && !grant_fd(q, access, 0660))
        return failed(std::string("setting access of queue ") + ZOOM_QUEUE_NAME);
    return {};
}

void write_record(Endpoints &ep, const RecordValues &values)
{
    store(ep.record, kPanOffset, values.panPos);
    store(ep.record, kTiltOffset, values.tiltPos);
    store(ep.record, kZoomOffset, values.zoomPos);
}

void close_endpoints(Endpoints &ep)
{
    if (ep.socketFd >= 0) {
        close(ep.socketFd);
        unlink(ep.socketPath.c_str());
    }
    for (auto dir = ep.createdDirs.rbegin(); dir != ep.createdDirs.rend(); ++dir)
        rmdir(dir->c_str());
    if (ep.record != nullptr)
        munmap(ep.record, kRecordSize);
    if (ep.recordFd >= 0) {
        close(ep.recordFd);
        shm_unlink(ep.recordName.c_str());
    }
    if (ep.queue != static_cast<mqd_t>(-1))
        mq_close(ep.queue);
}
