// Turns configuration datagrams and zoom queue messages into motion targets.
#include "sim_commands.h"

#include "sim_motion.h"

#include <algorithm>
#include <bit>
#include <cstdarg>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Queue message bytes are copied straight into LensZoomMsg with no byte swapping, so the host must
// use the same little-endian order as the senders.
static_assert(std::endian::native == std::endian::little, "queue messages are little-endian");

namespace {

struct AxisValue {
    bool ok;
    double value;
    const char *why; // reason when not ok
};

// One axis value: a whole real number, finite. The handler passes on
// whatever strtod gave it, including inf and nan.
AxisValue parse_axis(std::string_view text)
{
    // Refuses an empty value, trailing characters (e.g. "12abc") and inf or nan; strtod still
    // skips leading spaces, so " 5" is taken as 5.
    if (text.empty())
        return {false, 0, "no number"};
    // strtod needs a NUL-terminated string, which a string_view slice does not give, so the text
    // is copied first.
    std::string copy(text);
    char *end = nullptr;
    double value = std::strtod(copy.c_str(), &end);
    if (end == copy.c_str() || *end != '\0')
        return {false, 0, "not a number"};
    if (!std::isfinite(value))
        return {false, 0, "not finite"};
    return {true, value, nullptr};
}

struct AxisPair {
    bool split; // false when there was no comma
    AxisValue first;
    AxisValue second;
};

AxisPair parse_pair(std::string_view value)
{
    // Splits at the first comma only: with "1,2,3" the second part is "2,3", which fails as "not a
    // number".
    size_t comma = value.find(',');
    if (comma == std::string_view::npos)
        return {false, {}, {}};
    return {true, parse_axis(value.substr(0, comma)), parse_axis(value.substr(comma + 1))};
}

double pan_degrees(int32_t counts) { return counts * 360.0 / kPanCountsPerTurn; }
double tilt_degrees(int32_t counts) { return counts * kTiltDegreesSpan / kTiltCountsSpan; }

__attribute__((format(printf, 1, 2))) std::string format(const char *fmt, ...)
{
    // vsnprintf cuts off longer output at 159 characters plus the terminator.
    char buf[160];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, args);
    va_end(args);
    return buf;
}

// Sets the targets from degrees, leaving an axis whose value was refused alone.
std::string set_pan_tilt(SimState &state, const AxisValue &pan, double pan_deg,
                         const AxisValue &tilt, double tilt_deg)
{
    std::string result;
    // Each axis is judged on its own, so one bad number still lets the other axis move.
    if (pan.ok) {
        state.panTarget = sim_pan_counts(pan_deg);
        result += format("pan %d", state.panTarget);
    } else {
        result += format("pan unchanged (%s)", pan.why);
    }
    if (tilt.ok) {
        state.tiltTarget = sim_tilt_counts(tilt_deg);
        result += format(" tilt %d", state.tiltTarget);
    } else {
        result += format(" tilt unchanged (%s)", tilt.why);
    }
    return result;
}

std::string move_absolute(SimState &state, std::string_view value)
{
    AxisPair pair = parse_pair(value);
    if (!pair.split)
        return "ignored (expected P,T in degrees)";
    // A refused axis has value 0, but set_pan_tilt never reads it, because that axis's ok is
    // false.
    return set_pan_tilt(state, pair.first, pair.first.value, pair.second, pair.second.value);
}

// X, Y: offset in pixels of the clicked point from the centre of the view,
// positive X to the right, positive Y below the centre. The head turns so
// that point comes to the centre, measured from where it is now.
std::string click_on_center(SimState &state, std::string_view value)
{
    AxisPair pair = parse_pair(value);
    if (!pair.split)
        return "ignored (expected X,Y in pixels)";
    RecordValues now = sim_record_values(state);
    // Works from the rounded positions now in the record, not from the targets; at zoom 3, 60/3 =
    // 20 degrees over 640 px gives 0.03125 degrees per pixel, so X = 320 pans 10 degrees right.
    double deg_per_px = sim_field_of_view(now.zoomPos) / kViewWidthPx;
    double pan = pan_degrees(now.panPos) + pair.first.value * deg_per_px;
    // Tilt 0 is straight down, so a point below the centre (positive Y) lowers tilt.
    double tilt = tilt_degrees(now.tiltPos) - pair.second.value * deg_per_px;
    return set_pan_tilt(state, pair.first, pan, pair.second, tilt);
}

// "0" stops the zoom where it is; any other value zooms on to the limit.
std::string zoom_continuous(SimState &state, std::string_view value, int32_t limit)
{
    if (value == "0") {
        // The rounded current step becomes both target and position, so sim_is_moving sees the
        // zoom at rest at once instead of drifting to the rounded value.
        state.zoomTarget = sim_record_values(state).zoomPos;
        state.zoom = state.zoomTarget;
        return format("zoom stops at %d", state.zoomTarget);
    }
    state.zoomTarget = limit;
    return format("zoom toward %d", limit);
}

} // namespace

int32_t sim_pan_counts(double degrees)
{
    double wrapped = std::fmod(degrees, 360.0);
    if (wrapped < 0)
        wrapped += 360.0;
    // fmod keeps the sign, hence the shift into [0, 360) above; rounding can still land on a full
    // turn (359.9999 degrees), which wraps to 0.
    auto counts = static_cast<int32_t>(std::floor(wrapped / 360.0 * kPanCountsPerTurn + 0.5));
    return counts >= kPanCountsPerTurn ? counts - kPanCountsPerTurn : counts;
}

int32_t sim_tilt_counts(double degrees)
{
    double clamped = std::clamp(degrees, 0.0, kTiltDegreesSpan);
    return static_cast<int32_t>(std::floor(clamped / kTiltDegreesSpan * kTiltCountsSpan + 0.5));
}

double sim_field_of_view(int32_t zoom_step)
{
    // Steps 0 and 1 both give the wide view; step 4 gives 15 degrees.
    return kWideFieldOfViewDeg / std::max(zoom_step, 1);
}

std::string sim_apply_conf(SimState &state, std::string_view key, std::string_view value)
{
    std::string result;
    if (key == "pt.action.move.absolute")
        result = move_absolute(state, value);
    else if (key == "pt.click_on_center")
        result = click_on_center(state, value);
    else if (key == "lens.zoom_in")
        result = zoom_continuous(state, value, kZoomMax);
    else if (key == "lens.zoom_out")
        result = zoom_continuous(state, value, kZoomMin);
    else
        result = "unknown key, ignored";
    // Key and value are escaped so that bytes from the datagram cannot break or forge log lines.
    return "conf " + sim_printable(key) + "=" + sim_printable(value) + " -> " + result;
}

std::string sim_apply_zoom_message(SimState &state, const unsigned char *bytes, size_t size,
                                   unsigned priority)
{
    LensZoomMsg msg;
    // Only a message of exactly the struct's size is taken; memcpy then avoids reading a possibly
    // misaligned buffer in place.
    if (size != sizeof msg)
        return format("queue message of %zu bytes (prio %u) -> ignored", size, priority);
    std::memcpy(&msg, bytes, sizeof msg);
    if (msg.kind != 0 || msg.cmd != kZoomCommand)
        return format("queue message kind %u cmd 0x%02x (prio %u) -> ignored", msg.kind, msg.cmd,
                      priority);
    int32_t level = msg.level;
    // Out-of-range levels are clamped rather than refused, and the log line marks them with
    // "(clamped)".
    state.zoomTarget = std::clamp(level, kZoomMin, kZoomMax);
    return format("queue zoom level %d (prio %u) -> zoom %d%s", level, priority, state.zoomTarget,
                  state.zoomTarget != level ? " (clamped)" : "");
}

std::string sim_printable(std::string_view text)
{
    std::string out;
    for (unsigned char c : text) {
        // The backslash is escaped too, so every \x in the output stands for an escaped byte:
        // "a\nb" becomes "a\x0ab".
        if (c >= 0x20 && c < 0x7f && c != '\\')
            out += static_cast<char>(c);
        else
            out += format("\\x%02x", c);
    }
    return out;
}
