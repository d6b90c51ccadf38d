/*
 * Reads and replaces whole files in the state folder named by g_settings.stateDir.
 * ReplaceStateFile writes a hidden temporary file beside the target, flushes it and renames it
 * over the target; FlushStateFolder then makes the rename itself last, so a crash leaves either
 * the old file or the new one.
 */
#include "onvif/state_files.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "onvif/settings.h"

bool StatePath(const char *name, char (&path)[PATH_MAX])
{
    int n = snprintf(path, sizeof path, "%s/%s", g_settings.stateDir, name);
    // A path that snprintf had to cut is refused.
    return n >= 0 && static_cast<size_t>(n) < sizeof path;
}

bool ReadStateFile(const char *name, char *text, size_t size, size_t *len)
{
    char path[PATH_MAX];
    if (!StatePath(name, path)) return false;
    // O_NOFOLLOW makes the open fail when the last component is a symbolic link.
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    *len = 0;
    for (;;) {
        ssize_t n = read(fd, text + *len, size - *len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        *len += static_cast<size_t>(n);
        // A full buffer means the file may be larger; callers take len == size as too large.
        if (*len == size) break; // a file this large is refused as too large
    }
    close(fd);
    return true;
}

static bool WriteAll(int fd, const char *text, size_t len)
{
    while (len > 0) {
        ssize_t n = write(fd, text, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        text += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

bool ReplaceStateFile(const char *name, const char *text, size_t len)
{
    char path[PATH_MAX], temp[PATH_MAX];
    char tempName[64];
    // The temporary name is the target's with a dot before it and ".new" after.
    snprintf(tempName, sizeof tempName, ".%s.new", name);
    if (!StatePath(name, path) || !StatePath(tempName, temp)) return false;
    int fd = open(temp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    // The data is flushed before the rename, so the name never points at a file whose contents are
    // not on disk.
    bool ok = WriteAll(fd, text, len) && fsync(fd) == 0;
    // close runs and is checked even when writing failed.
    ok = close(fd) == 0 && ok;
    if (ok) ok = rename(temp, path) == 0;
    // On any failure the temporary file is removed and the old file stays.
    if (!ok) unlink(temp);
    return ok;
}

bool FlushStateFolder(void)
{
    int dir = open(g_settings.stateDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return false;
    // Flushing the folder makes a completed rename survive a power cut.
    bool ok = fsync(dir) == 0;
    close(dir);
    return ok;
}

void MakeStateFolder(void)
{
    // Errors, an existing folder among them, are ignored; the folder is readable only by its
    // owner.
    mkdir(g_settings.stateDir, 0700);
}
