#include "service/request.h"

#include <cstring>
#include <strings.h>

#include "platform/camera_conf.h"
#include "platform/olm_debug.h"
#include "service/position_report.h"
#include "service/request_params.h"
#include "service/stop_request.h"

void DispatchPair(const SdkDefine *table, size_t rows, const char *name, const char *value)
{
    // Form helpers post this pair along with the data; it is not a parameter.
    // Kept on purpose, in exactly this case: docs/glossary.md.
    if (strcmp(name, "_Q_CONTENTTYPE") == 0) return;

    for (size_t i = 0; i < rows; ++i) {
        const SdkDefine &row = table[i];
        if (strcasecmp(row.caName, name) != 0) continue;
        if (row.handler != nullptr) {
            row.handler(value);
        } else if (!HasControlCharacter(value)) {
            // The value goes to the camera as text: a line break in it could
            // be read as a second setting. The debug line's shape is kept on
            // purpose (docs/glossary.md).
            olmdebug("___________(%s,%s)___________ \r\n", row.caConfKey, value);
            KoConfSet(row.caConfKey, value);
        }
    }
}

static void DispatchAll(const ParamList *list, const SdkDefine *table, size_t rows)
{
    ParamCursor cursor;
    memset(&cursor, 0, sizeof cursor);
    // Once a stop is asked for, the process is ending: the pairs left are
    // not carried out, and the request goes without its OK.
    while (!g_stopRequested && ParamListNext(list, &cursor)) {
        // A pair that does not fit the fixed texts is skipped whole: a
        // shortened number would command a different move.
        if (FitsText(cursor.name, cursor.nameLen) && FitsText(cursor.value, cursor.valueLen))
            DispatchPair(table, rows, cursor.name, cursor.value);
    }
}

void ServeRequest(const RequestIo &io, const SdkDefine *table, size_t rows)
{
    Refusal refusal = {nullptr, nullptr};
    ParamList *list = ParamListParse(io.source, &refusal);
    if (list == nullptr) {
        WriteRefusal(io.write, refusal);
        return;
    }

    bool answered = true;
    if (ParamListCount(list) == 0) {
        answered = WritePositionReport(io.write);
    } else {
        WriteAnswerHeader(io.write);
        DispatchAll(list, table, rows);
    }
    ParamListFree(list);
    if (answered && !g_stopRequested) WriteLiteral(io.write, "OK\r\n");
}
