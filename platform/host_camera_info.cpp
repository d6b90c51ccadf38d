// Host stand-in for the lens-information library: maps the record that the
// camera simulator (or a test) keeps in POSIX shared memory.
#include "platform/camera_info.h"
#include "platform/host_setting.h"

#include <climits>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

CameraInfo *g_CameraInfo = nullptr;

static constexpr char kDefaultRecord[] = "/camera_info";

static char g_recordName[NAME_MAX + 1];
// The mapped object's descriptor, kept open to tell when the camera has
// replaced the object: the name then leads to another one, and this one has
// no name left (no links).
static int g_recordFd = -1;

// The record may have to be mapped again long after start-up: its name is
// kept. Too long a name leaves it empty: the record is never mapped.
__attribute__((constructor)) static void ReadRecordSetting(void)
{
    ReadHostSetting("CAMERA_INFO_SHM", kDefaultRecord, g_recordName, sizeof g_recordName);
}

int attachCameraInfo(void)
{
    return refreshCameraInfo();
}

int refreshCameraInfo(void)
{
    if (g_CameraInfo != nullptr) {
        struct stat st;
        if (fstat(g_recordFd, &st) == 0 && st.st_nlink > 0) return 0;
        // Replaced or removed: its figures are a camera process's that has
        // gone, and stay what they were when it went.
        munmap(g_CameraInfo, sizeof(CameraInfo));
        close(g_recordFd);
        g_CameraInfo = nullptr;
        g_recordFd = -1;
    }
    if (g_recordName[0] == '\0') return -1;
    int fd = shm_open(g_recordName, O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) return -1;
    struct stat st;
    void *mapped = MAP_FAILED;
    if (fstat(fd, &st) == 0 && st.st_size >= static_cast<off_t>(sizeof(CameraInfo)))
        mapped = mmap(nullptr, sizeof(CameraInfo), PROT_READ, MAP_SHARED, fd, 0);
    if (mapped == MAP_FAILED) {
        close(fd);
        return -1;
    }
    g_CameraInfo = static_cast<CameraInfo *>(mapped);
    g_recordFd = fd;
    return 0;
}
