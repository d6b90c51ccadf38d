// Motion of the simulated head and lens: finite speeds, pan the short way round.
#include "sim_motion.h"

#include <cmath>

namespace {

int32_t round_half_up(double value) { return static_cast<int32_t>(std::floor(value + 0.5)); }

double wrap_pan(double counts)
{
    double wrapped = std::fmod(counts, kPanCountsPerTurn);
    if (wrapped < 0)
        wrapped += kPanCountsPerTurn;
    return wrapped;
}

// Moves `current` toward `target` by at most `max_step`, landing exactly on it.
double approach(double current, double target, double max_step)
{
    double diff = target - current;
    if (std::fabs(diff) <= max_step)
        return target;
    return current + (diff > 0 ? max_step : -max_step);
}

} // namespace

RecordValues sim_record_values(const SimState &state)
{
    int32_t pan = round_half_up(state.pan);
    if (pan >= kPanCountsPerTurn)
        pan -= kPanCountsPerTurn;
    return {pan, round_half_up(state.tilt), round_half_up(state.zoom)};
}

bool sim_is_moving(const SimState &state)
{
    return state.pan != state.panTarget || state.tilt != state.tiltTarget ||
           state.zoom != state.zoomTarget;
}

void sim_step(SimState &state, const SimSpeeds &speeds, double seconds)
{
    // Pan turns without end stops, so it goes whichever way is shorter.
    double diff = state.panTarget - state.pan;
    if (diff > kPanCountsPerTurn / 2)
        diff -= kPanCountsPerTurn;
    else if (diff < -kPanCountsPerTurn / 2)
        diff += kPanCountsPerTurn;
    double pan_step = speeds.panCountsPerSec * seconds;
    if (std::fabs(diff) <= pan_step)
        state.pan = state.panTarget;
    else
        state.pan = wrap_pan(state.pan + (diff > 0 ? pan_step : -pan_step));

    state.tilt = approach(state.tilt, state.tiltTarget, speeds.tiltCountsPerSec * seconds);
    state.zoom = approach(state.zoom, state.zoomTarget, speeds.zoomStepsPerSec * seconds);
}

void sim_arrive(SimState &state)
{
    state.pan = state.panTarget;
    state.tilt = state.tiltTarget;
    state.zoom = state.zoomTarget;
}
