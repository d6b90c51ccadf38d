/*
 * Defines the stop flag: zero until a stop signal's handler sets it.
 */
#include "service/stop_request.h"

volatile sig_atomic_t g_stopRequested = 0;
