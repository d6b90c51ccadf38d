// The web interface's parameters: allSDKdefine. A new parameter is a row
// here, with either its handler or the configuration key its value is
// written to as it is (such a row needs no code of its own), and the count
// in the static_assert below, changed on purpose: the parameter set is part
// of the design. Its row in docs/http-interface.md is checked by a test.
// The names are kept on purpose: docs/glossary.md.
#pragma once

#include <iterator>

#include "service/pan_tilt.h"
#include "service/request.h"
#include "service/zoom_command.h"

inline constexpr SdkDefine allSDKdefine[] = {
    {"pan", "", HandleAbsolutePosition_Pan},
    {"tilt", "", HandleAbsolutePosition_Tilt},
    {"zoom", "", HandleAbsolutePosition_Zoom},
    {"panby", "", HandleRelativePosition_Pan},
    {"tiltby", "", HandleRelativePosition_Tilt},
};
static_assert(std::size(allSDKdefine) == 5, "the web interface has exactly five parameters");
