// The web server asks the handler to end (SIGTERM, or SIGUSR1 from the
// FastCGI kit's protocol). Set from a signal handler, read anywhere.
#pragma once

#include <csignal>

extern volatile sig_atomic_t g_stopRequested;
