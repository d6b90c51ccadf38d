/*
 * Turns a step's base wait into a deadline scaled by how loaded this machine is. The scale is set
 * or measured once per process and reused by every deadline_for call.
 */
#include "time_limits.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sched.h>
#include <utility>

#ifndef PTZ_TIME_SCALE_MAX
#error "PTZ_TIME_SCALE_MAX must be stack/stack.py's TIME_SCALE_MAX"
#endif

// The 1-minute load average, or the processes runnable right now when more
// (the average lags a burst), per processor this process may run on.
static double load_per_processor()
{
    double average = 0;
    int running = 0;
    FILE* f = fopen("/proc/loadavg", "r");
    // The first field is the 1-minute average; the %d reads the running count that comes before
    // the slash in the fourth field.
    if (!f || fscanf(f, "%lf %*f %*f %d/", &average, &running) != 2) {
        fprintf(stderr, "time scale: cannot read /proc/loadavg\n");
        abort();
    }
    fclose(f);
    cpu_set_t set;
    CPU_ZERO(&set);
    int processors = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
    // This process is one of the running ones, so it is not counted: with average 0.5, 5 running
    // and 2 processors, max(0.5, 4) / 2 gives 2.
    return std::max(average, static_cast<double>(running - 1)) / std::max(processors, 1);
}

static double measured_scale()
{
    if (const char* set = getenv("PTZ_TIME_SCALE")) {
        char* end = nullptr;
        double scale = strtod(set, &end);
        // Rejects empty text, trailing characters and anything below 1, NaN included, since NaN
        // fails scale >= 1.
        if (end == set || *end != '\0' || !(scale >= 1)) {
            fprintf(stderr, "PTZ_TIME_SCALE is '%s': a number, at least 1\n", set);
            abort();
        }
        return scale;
    }
    return std::clamp(load_per_processor(), 1.0, static_cast<double>(PTZ_TIME_SCALE_MAX));
}

double time_scale()
{
    // A function-local static, so the scale is computed on the first call only and later load
    // changes never alter it.
    static const double scale = measured_scale();
    return scale;
}

Deadline deadline_for(std::string step, std::chrono::milliseconds base)
{
    const double scale = time_scale();
    Deadline deadline = deadline_in(
        std::chrono::milliseconds(static_cast<long long>(static_cast<double>(base.count()) * scale)), std::move(step));
    char note[96];
    snprintf(note, sizeof note, "%.1f s here times this machine's time scale %.2f",
             static_cast<double>(base.count()) / 1000.0, scale);
    deadline.note = note;
    return deadline;
}
