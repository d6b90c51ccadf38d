// The "zoom" parameter: a zoom level sent to the camera's zoom process as a
// fixed 12-byte message on the zoom command queue.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

struct LensZoomMsg {
    uint8_t kind;  // always 0
    uint8_t cmd;   // kZoomCommand
    // two bytes of alignment gap, sent as zero
    int32_t level; // zoom level in whole zoom steps
    int32_t extra; // always 0
};

static_assert(sizeof(LensZoomMsg) == 12);
static_assert(offsetof(LensZoomMsg, level) == 4);
static_assert(offsetof(LensZoomMsg, extra) == 8);
static_assert(std::endian::native == std::endian::little, "the message is little-endian");

inline constexpr uint8_t kZoomCommand = 0x95;
inline constexpr unsigned kZoomPriority = 10;

// Tenths of a zoom step (the web side's unit) to whole zoom steps.
int32_t ZoomLevelFromText(const char *value);

void HandleAbsolutePosition_Zoom(const char *value);
