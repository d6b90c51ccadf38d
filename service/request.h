// One request: parse the parameters, dispatch each through the parameter
// table, or report the position when there are none; answer in plain text.
#pragma once

#include <cstddef>

#include "service/position_report.h"
#include "service/request_params.h"
#include "service/text.h"

// A row of the parameter table: a parameter name and either a handler or a
// configuration key the value is written to as it is.
struct SdkDefine {
    char caName[kTextSize];
    char caConfKey[kTextSize];
    void (*handler)(const char *value);
};

struct RequestIo {
    RequestSource source;
    ResponsePrint print;
};

// Hands one pair to every row whose name matches without regard to case.
void DispatchPair(const SdkDefine *table, size_t rows, const char *name, const char *value);

// Serves the request currently bound to `io`, start to end of response.
void ServeRequest(const RequestIo &io);
