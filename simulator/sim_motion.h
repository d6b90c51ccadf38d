// Motion of the simulated head and lens toward their targets.
#pragma once

#include "sim_state.h"

// The positions as the record shows them: rounded, pan wrapped into a turn.
RecordValues sim_record_values(const SimState &state);
bool sim_is_moving(const SimState &state);
// Moves every axis toward its target by at most speed * seconds.
void sim_step(SimState &state, const SimSpeeds &speeds, double seconds);
// Puts every axis on its target at once.
void sim_arrive(SimState &state);
