// One request: parse the parameters, dispatch each through a parameter
// table, or report the position when there are none; answer in plain text.
#pragma once

#include <cstddef>

#include "service/request_io.h"
#include "service/text.h"

// A row of a parameter table: a parameter name and either a handler or a
// configuration key the value is written to as it is. Names kept on purpose
// (docs/glossary.md). The name and the key are the table's own constant
// texts, not 128-byte arrays: in a position-independent handler the rows are
// relocated data, and five rows of those arrays were 1.3 KB of zeros that
// put the ARM handler a page over its 16 KiB.
struct SdkDefine {
    const char *caName;
    const char *caConfKey;
    // The value: NUL-terminated, at most 127 characters (it fits a fixed
    // text), valid during the call only.
    void (*handler)(const char *value);
};

// Hands one pair to every row whose name matches without regard to case.
void DispatchPair(const SdkDefine *table, size_t rows, const char *name, const char *value);

// Serves the request bound to `io`, start to end of the answer, with
// `table` (the handler passes allSDKdefine). Once a stop has been asked
// for, the request goes without its "OK": a command may have been dropped.
void ServeRequest(const RequestIo &io, const SdkDefine *table, size_t rows);
