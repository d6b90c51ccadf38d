// The service's settings, read from the environment once at start-up
// (under FastCGI the environment becomes each request's CGI variables after
// the first accept).
#pragma once

#include <cstddef>

inline constexpr size_t kSettingPathMax = 256;

struct OnvifSettings {
    // Presets and home: kept across restarts (PTZ_ONVIF_STATE_DIR).
    char stateDir[kSettingPathMax];
    // What lives while the machine runs: the move in progress, the nonces
    // seen, the key of the login nonces (PTZ_ONVIF_RUN_DIR; a RAM disk on a
    // camera, whose flash is not written on every request).
    char runDir[kSettingPathMax];
    // The ONVIF users (PTZ_ONVIF_USERS_FILE); empty: no login is asked for.
    char usersFile[kSettingPathMax];
};

extern OnvifSettings g_settings;

// False, with a line on descriptor 2, when a setting does not fit.
bool ReadOnvifSettings(void);
