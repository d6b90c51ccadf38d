// lighttpd in front of the handler for the tests: loopback only, the handler
// at /ptz spawned by lighttpd ("bin-path", one process) and pointed at the
// fake camera.
#pragma once

#include "fake_camera.h"
#include "handler_process.h"

#include <string>

struct Lighttpd {
    Child process;
    int port = 0;
    std::string dir;   // holds its configuration, error log and the handler's socket
    std::string log;   // its error log
};

// Starts lighttpd from `dir` on a loopback port of its own: `port` when
// given and still free, else one that was free a moment ago. Another
// process may take that port before lighttpd binds it (other copies of the
// suite run on the same machine); lighttpd then cannot bind and exits, and
// another port is tried. Returns "" once lighttpd has said it started, else
// what went wrong, with lighttpd's own words.
std::string start_lighttpd(const std::string& dir, const FakeCamera& camera, Lighttpd& server, int port = 0);

// The handler lighttpd spawned; -1 when none appears within a few seconds.
pid_t lighttpd_handler(const Lighttpd& server);

// lighttpd's error log, for failure messages.
std::string lighttpd_log(const Lighttpd& server);
