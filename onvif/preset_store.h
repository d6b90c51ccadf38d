// Presets and the home position, in one file in the state folder, shared
// by every process serving the service (a lock beside it) and kept across a
// restart and a power cut: a change is written to a new file beside the
// old one, flushed, renamed over it, and the folder flushed. The file ends
// with a checksum of all before it; a torn or damaged one is refused with a
// log line and the copy of the last good one (".prev") read instead.
#pragma once

#include <cstddef>
#include <cstdint>

#include "onvif/ptz_spaces.h"

inline constexpr size_t kMaxPresets = 32;
inline constexpr size_t kMaxPresetNameBytes = 64;
inline constexpr size_t kPresetTokenSize = 16;

struct Preset {
    char token[kPresetTokenSize];
    char name[kMaxPresetNameBytes + 1];
    PtzPosition position;
};

struct PresetTable {
    Preset presets[kMaxPresets];
    size_t count;
    bool hasHome;
    PtzPosition home;
    uint32_t nextToken; // tokens are never given twice
};

// The table in text, as the file holds it (without the checksum line).
size_t FormatPresets(const PresetTable &table, char *out, size_t size);
// Parses a whole file, checksum line included; null when it is good,
// otherwise why not.
const char *ParsePresets(const char *text, size_t len, PresetTable *table);

// Holds the presets' lock from OpenPresets to ClosePresets.
struct PresetFile {
    int lockFd;
    PresetTable table;
};

// Takes the lock (shared to read, exclusive to change) and reads the table:
// the file, or the last good copy when the file is damaged, or an empty
// table when there is neither. False when the state folder cannot be used.
bool OpenPresets(PresetFile *file, bool change);
// Writes the table (only after OpenPresets(.., true)); false when it could
// not be written whole, in which case the file is as it was.
bool SavePresets(PresetFile *file);
void ClosePresets(PresetFile *file);

Preset *FindPreset(PresetTable *table, const char *token);
