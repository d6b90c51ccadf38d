/*
 * Gives the camera a lasting discovery endpoint. KeepDeviceUuid reads the kept UUID from the state
 * folder, and when that file is absent or damaged it makes a new one from kernel random bytes and
 * writes it back. RandomBytes keeps calling getrandom until the whole buffer is filled.
 */
#include "onvif/device_uuid.h"

#include <cerrno>
#include <cstring>
#include <sys/random.h>

#include "onvif/log_line.h"
#include "onvif/state_files.h"

bool RandomBytes(void *out, size_t size)
{
    uint8_t *at = static_cast<uint8_t *>(out);
    while (size > 0) {
        ssize_t n = getrandom(at, size, 0);
        // A call cut short by a signal is retried. A short result only advances the pointer, so
        // the loop asks again for the rest.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        at += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool KeepDeviceUuid(char (&uuid)[kUuidTextSize])
{
    // The UUID and a line end; anything longer is damaged.
    char text[kUuidTextSize + 1];
    size_t len = 0;
    if (ReadStateFile(kDeviceUuidFile, text, sizeof text, &len)) {
        // The file must be exactly kUuidTextSize (46) bytes: the 45 characters of the UUID text,
        // then '\n'.
        if (len == kUuidTextSize && text[len - 1] == '\n' && IsUuidText(text, len - 1)) {
            memcpy(uuid, text, len - 1);
            uuid[len - 1] = '\0';
            return true;
        }
        LogLine("the discovery address kept in the state folder is damaged; a new one is made: ", kDeviceUuidFile);
    } else if (errno != ENOENT) {
        LogLine("cannot read the discovery address in the state folder: ", strerror(errno));
        return false;
    }
    uint8_t bytes[16];
    if (!RandomBytes(bytes, sizeof bytes)) {
        LogLine("no random bytes for the discovery address: ", strerror(errno));
        return false;
    }
    UuidText(bytes, uuid);
    memcpy(text, uuid, kUuidTextSize - 1);
    // This stores the same 46-byte form that the check above accepts.
    text[kUuidTextSize - 1] = '\n';
    MakeStateFolder();
    if (!ReplaceStateFile(kDeviceUuidFile, text, kUuidTextSize) || !FlushStateFolder()) {
        LogLine("cannot keep the discovery address in the state folder: ", strerror(errno));
        return false;
    }
    return true;
}
