// Every call the real parameter table makes to a handler, in order. The
// handlers are wrapped at link time (ld --wrap), so the table under test is
// the one the handler ships with.
#pragma once

#include <string>
#include <vector>

struct HandlerCall {
    std::string parameter; // "pan", "tilt", "zoom", "panby" or "tiltby"
    std::string value;     // as the handler received it (up to its NUL)
    std::string panAfter;  // the stored pan text after the call
};

extern std::vector<HandlerCall> g_handlerCalls;
