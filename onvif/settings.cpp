/*
 * Fills g_settings from three environment variables, falling back on fixed defaults (an empty
 * users file by default).
 */
#include "onvif/settings.h"

#include <cstdlib>
#include <cstring>

#include "onvif/log_line.h"

OnvifSettings g_settings;

static bool ReadSetting(const char *name, const char *fallback, char (&out)[kSettingPathMax])
{
    const char *value = getenv(name);
    if (value == nullptr) value = fallback;
    size_t len = strlen(value);
    // The NUL needs a byte too, so a value of exactly 256 bytes is refused.
    if (len >= sizeof out) {
        LogLine("setting too long: ", name);
        return false;
    }
    memcpy(out, value, len + 1);
    return true;
}

bool ReadOnvifSettings(void)
{
    // Stops at the first setting that does not fit, leaving the later fields unset.
    return ReadSetting("PTZ_ONVIF_STATE_DIR", "/var/lib/ptz-onvif", g_settings.stateDir) &&
           ReadSetting("PTZ_ONVIF_RUN_DIR", "/run/ptz-onvif", g_settings.runDir) &&
           ReadSetting("PTZ_ONVIF_USERS_FILE", "", g_settings.usersFile);
}
