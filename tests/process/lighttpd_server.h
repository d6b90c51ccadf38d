// lighttpd in front of the handler for the tests: loopback only, the handler
// at /ptz spawned by lighttpd ("bin-path", one process) and pointed at the
// fake camera.
#pragma once

#include "fake_camera.h"
#include "handler_process.h"

#include <string>

// Writes `dir`/lighttpd.conf for `port`; "" when it cannot be written.
std::string write_lighttpd_config(const std::string& dir, int port, const FakeCamera& camera);

// Starts lighttpd in its own process group and waits (up to 10 s) until it
// accepts connections.
bool start_lighttpd(const std::string& conf, int port, Child& server);
