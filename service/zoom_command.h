// The "zoom" parameter: a zoom level sent to the camera's zoom process as a
// fixed 12-byte message on the zoom command queue.
#pragma once

#include <cstdint>

// Tenths of a zoom step (the web side's unit) to whole zoom steps.
int32_t ZoomLevelFromText(const char *value);

void HandleAbsolutePosition_Zoom(const char *value); // name kept on purpose: docs/glossary.md
