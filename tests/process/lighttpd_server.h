// lighttpd in front of the handler for the tests: the shipped development
// form (deploy/lighttpd-fastcgi.conf, lighttpd spawning one handler through
// "bin-path" as www-data) started by stack/stack.py, pointed at the
// fake camera.
#pragma once

#include "fake_camera.h"
#include "handler_process.h"

#include <string>

struct Lighttpd {
    Child process;     // stack.py serve: it keeps lighttpd, and stops it and its handler
    pid_t server = -1; // lighttpd itself
    int port = 0;
    std::string log;   // lighttpd's output
};

// Starts lighttpd on a loopback port of its own: `port` when given and still
// free, else another. The camera's record (when it exists) and socket are
// opened to the form's camera group; the record must be set before, since
// the handler starts with lighttpd. Returns "" once lighttpd listens, else
// what went wrong, with the words of stack.py and lighttpd.
std::string start_lighttpd(const std::string& dir, const FakeCamera& camera, Lighttpd& server, int port = 0);

// Stops lighttpd and its handler (SIGTERM to stack.py, which waits for
// both); false when that took too long and had to be killed.
bool stop_lighttpd(Lighttpd& server);

// The handler lighttpd spawned; -1 when none appears in time (said on stderr).
pid_t lighttpd_handler(const Lighttpd& server);

// lighttpd's output, for failure messages.
std::string lighttpd_log(const Lighttpd& server);
