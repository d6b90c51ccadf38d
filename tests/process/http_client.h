// Plain HTTP/1.0 over loopback TCP, for the tests that go through lighttpd,
// and TCP connections from a chosen loopback source address.
#pragma once

#include "deadline_io.h"

#include <string>

struct HttpAnswer {
    bool answered = false; // a status line arrived and the server closed
    int status = 0;
    std::string body;
    std::string problem; // why there is no answer
};

// GET `target` from 127.0.0.1:`port`, one connection per request.
HttpAnswer http_get(int port, const std::string& target, const Deadline& deadline);

// A TCP connection to `to`:`port` from address `from` (e.g. "127.0.0.2"); -1 on failure.
int tcp_connect_from(const std::string& from, const std::string& to, int port);
