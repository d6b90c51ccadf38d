/*
 * Opens files in the run folder named by the settings, creating the folder with owner-only access
 * when it is missing. Failures are logged, and the caller gets -1.
 */
#include "onvif/run_files.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

#include "onvif/log_line.h"
#include "onvif/settings.h"

int OpenRunFile(const char *name)
{
    char path[PATH_MAX];
    int n = snprintf(path, sizeof path, "%s/%s", g_settings.runDir, name);
    // A truncated path would name a different file, so it is refused.
    if (n < 0 || static_cast<size_t>(n) >= sizeof path) {
        LogLine("run folder path too long: ", g_settings.runDir);
        return -1;
    }
    // Only the service's own files: no link is followed, nothing made for
    // anyone else.
    int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    // With O_CREAT, ENOENT means the folder is missing. mkdir's result is not checked; the retry
    // decides.
    if (fd < 0 && errno == ENOENT) {
        mkdir(g_settings.runDir, 0700);
        fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    }
    if (fd < 0) LogLine("cannot open a file in the run folder: ", path);
    return fd;
}
