// Files in the state folder (PTZ_ONVIF_STATE_DIR), kept across restarts
// and power cuts: the presets, and the camera's discovery address. A file
// is replaced whole or not at all.
#pragma once

#include <climits>
#include <cstddef>

// The path of `name` in the state folder; false when it does not fit.
bool StatePath(const char *name, char (&path)[PATH_MAX]);
// Reads a whole file into `text` (at most `size` bytes); false, with errno,
// when it is missing or unreadable.
bool ReadStateFile(const char *name, char *text, size_t size, size_t *len);
// Writes `name` anew: a file beside it, flushed, renamed over it. The
// folder's entry is flushed by FlushStateFolder.
bool ReplaceStateFile(const char *name, const char *text, size_t len);
bool FlushStateFolder(void);
// The state folder, for the service's user only, when it is missing.
void MakeStateFolder(void);
