// Host stand-in for the lens-information library: maps the record that the
// camera simulator (or a test) keeps in POSIX shared memory.
#include "platform/camera_info.h"

#include <cstdlib>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

CameraInfo *g_CameraInfo = nullptr;

static constexpr char kDefaultRecord[] = "/camera_info";

int attachCameraInfo(void)
{
    // Called before the first request: the environment is still the
    // process's own.
    const char *name = getenv("CAMERA_INFO_SHM");
    if (name == nullptr || *name == '\0') name = kDefaultRecord;

    int fd = shm_open(name, O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) return -1;
    struct stat st;
    void *mapped = MAP_FAILED;
    if (fstat(fd, &st) == 0 && st.st_size >= static_cast<off_t>(sizeof(CameraInfo)))
        mapped = mmap(nullptr, sizeof(CameraInfo), PROT_READ, MAP_SHARED, fd, 0);
    close(fd);
    if (mapped == MAP_FAILED) return -1;
    g_CameraInfo = static_cast<CameraInfo *>(mapped);
    return 0;
}
