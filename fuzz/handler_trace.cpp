#include "fuzz/handler_trace.h"

#include "service/pan_tilt.h"

std::vector<HandlerCall> g_handlerCalls;

// The handlers' C++ symbol names; CMakeLists.txt passes the same names to
// --wrap, which points the table's references at the __wrap_ functions.
#define TRACED_HANDLER(symbol, name)                       \
    extern "C" void __real_##symbol(const char *value);    \
    extern "C" void __wrap_##symbol(const char *value)     \
    {                                                      \
        g_handlerCalls.push_back({name, value, ""});       \
        __real_##symbol(value);                            \
        g_handlerCalls.back().panAfter = caPan;            \
    }

TRACED_HANDLER(_Z26HandleAbsolutePosition_PanPKc, "pan")
TRACED_HANDLER(_Z27HandleAbsolutePosition_TiltPKc, "tilt")
TRACED_HANDLER(_Z27HandleAbsolutePosition_ZoomPKc, "zoom")
TRACED_HANDLER(_Z26HandleRelativePosition_PanPKc, "panby")
TRACED_HANDLER(_Z27HandleRelativePosition_TiltPKc, "tiltby")
