// Camera commands the simulator understands: configuration datagrams and
// zoom queue messages. Each sets targets in the state and returns the one
// log line that describes what was received and what it did.
#pragma once

#include "sim_state.h"

#include "platform/zoom_queue.h"

#include <cstddef>
#include <string>
#include <string_view>

// Degrees to record counts: pan wraps into [0, 360), tilt is clamped to
// [0, 90]; both round half up.
int32_t sim_pan_counts(double degrees);
int32_t sim_tilt_counts(double degrees);

// Horizontal field of view, in degrees, at the given zoom step.
double sim_field_of_view(int32_t zoom_step);

std::string sim_apply_conf(SimState &state, std::string_view key, std::string_view value);
std::string sim_apply_zoom_message(SimState &state, const unsigned char *bytes, size_t size,
                                   unsigned priority);

// Text with anything but printable ASCII shown as \xNN, for log lines.
std::string sim_printable(std::string_view text);
