// Arbitrary requests through the whole handler: parser, the real parameter
// table and its handlers, with the platform recorded (tests/support).
// Beyond "no crash, no leak, no undefined behaviour" every run checks:
//   - the response is header + OK (the three report lines when there are no
//     pairs) or a "Status:" refusal without OK, and it is the one the
//     independent model in request_model.cpp expects;
//   - every row of the table that a fitting pair names is run, in order,
//     with that pair's value, so no name or value over 127 characters or
//     holding a NUL reaches a row;
//   - what each run did: one queue message per zoom, one datagram per tilt
//     and per fitting tiltby, the debug line and the setting of a key row,
//     nothing of a value holding a control character, the two zoom stops
//     before a report, nothing at all for a refused request, and after a
//     stop during a zoom wait nothing more and no OK;
//   - how much of the body it read: the served body, or before a refusal
//     the rest of what CONTENT_LENGTH announces, and never more.
// The table is the handler's own (allSDKdefine), each handler row wrapped
// in a trace; rows the fuzzer does not know are run and traced, and what
// they do is theirs.
//
// Input: a first line of flags (one character) and optionally the record's
// three counts; then lines REQUEST_METHOD, CONTENT_TYPE, CONTENT_LENGTH ("*"
// for the body's size), QUERY_STRING; the rest is the body. Missing lines are
// empty. Flag bits: 1 no REQUEST_METHOD, 2 no CONTENT_TYPE, 4 no
// CONTENT_LENGTH, 8 no QUERY_STRING, 16 no camera record, 32 body arrives in
// pieces of at most 7 bytes, 128 the zoom queue is full and a stop arrives
// while the first zoom waits.
#include <array>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <utility>

#include "fuzz/request_model.h"
#include "service/pan_tilt.h"
#include "service/parameter_table.h"
#include "service/position_report.h"
#include "service/stop_request.h"
#include "service/zoom_command.h"
#include "tests/support/fake_request.h"
#include "tests/support/recording_platform.h"

static const std::string kHeader = "Content-Type:text/plain\r\n";

[[noreturn]] static void Fail(const char *what, const std::string &detail)
{
    fprintf(stderr, "invariant broken: %s\n%s\n", what, detail.c_str());
    abort();
}

#define CHECK(cond, detail) \
    do {                    \
        if (!(cond)) Fail(#cond, detail); \
    } while (0)

static std::string Shown(const std::string &s)
{
    std::string out;
    for (unsigned char c : s) {
        char hex[8];
        if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else {
            snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    return out;
}

// Cuts the next line off `rest`; the last line is whatever remains.
static std::string TakeLine(std::string &rest)
{
    size_t nl = rest.find('\n');
    std::string line = rest.substr(0, nl);
    rest = nl == std::string::npos ? "" : rest.substr(nl + 1);
    return line;
}

struct FuzzRequest {
    ModelInput model;
    FakeRequest fake;
    bool hasRecord;
    bool stopInZoomWait;
    CameraInfo record;
};

static FuzzRequest Decode(const uint8_t *data, size_t size)
{
    std::string rest(reinterpret_cast<const char *>(data), size);
    std::string first = TakeLine(rest);
    unsigned flags = first.empty() ? 0 : static_cast<unsigned char>(first[0]);

    FuzzRequest r{};
    r.hasRecord = (flags & 16) == 0;
    r.stopInZoomWait = (flags & 128) != 0;
    memset(&r.record, 0, sizeof r.record);
    if (first.size() > 1) {
        int32_t counts[3] = {0, 0, 0};
        sscanf(first.c_str() + 1, "%" SCNd32 " %" SCNd32 " %" SCNd32, &counts[0], &counts[1], &counts[2]);
        r.record.panPos = counts[0];
        r.record.tiltPos = counts[1];
        r.record.zoomPos = counts[2];
    }

    // Environment values end at their first NUL, as a real environment's do.
    std::string method = TakeLine(rest).c_str();
    std::string type = TakeLine(rest).c_str();
    std::string length = TakeLine(rest).c_str();
    std::string query = TakeLine(rest).c_str();
    std::string body = rest;
    if (length == "*") length = std::to_string(body.size());

    auto set = [&](unsigned bit, const char *var, const std::string &value, std::optional<std::string> &slot) {
        if (flags & bit) return;
        r.fake.vars[var] = value;
        slot = value;
    };
    set(1, "REQUEST_METHOD", method, r.model.method);
    set(2, "CONTENT_TYPE", type, r.model.contentType);
    set(4, "CONTENT_LENGTH", length, r.model.contentLength);
    set(8, "QUERY_STRING", query, r.model.query);
    r.fake.body = body;
    r.fake.maxChunk = (flags & 32) ? 1 + body.size() % 7 : 0;
    r.model.body = body;
    return r;
}

// One run of a handler row, with the span of the platform record it made.
struct HandlerCall {
    size_t row;
    std::string value; // as the handler received it (up to its NUL)
    size_t confBegin, confEnd, zoomBegin, zoomEnd, debugBegin, debugEnd;
    std::string panAfter; // the stored pan text after the call
    bool stopAfter;       // a stop had been asked for by the end of the call
};

static std::vector<HandlerCall> g_handlerCalls;

template <size_t Row> static void TracedHandler(const char *value)
{
    const PlatformRecord &r = g_platformRecord;
    g_handlerCalls.push_back({Row, value, r.confCalls.size(), 0, r.zoomMessages.size(), 0, r.debugLines.size(), 0, "", false});
    allSDKdefine[Row].handler(value);
    HandlerCall &call = g_handlerCalls.back();
    call.confEnd = r.confCalls.size();
    call.zoomEnd = r.zoomMessages.size();
    call.debugEnd = r.debugLines.size();
    call.panAfter = caPan;
    call.stopAfter = g_stopRequested != 0;
}

template <size_t... Rows> static std::array<SdkDefine, sizeof...(Rows)> TracedTable(std::index_sequence<Rows...>)
{
    std::array<SdkDefine, sizeof...(Rows)> table = {allSDKdefine[Rows]...};
    ((table[Rows].handler = table[Rows].handler != nullptr ? TracedHandler<Rows> : nullptr), ...);
    return table;
}

static const auto kTracedTable = TracedTable(std::make_index_sequence<std::size(allSDKdefine)>());

static void CheckRefusal(const ModelOutcome &expected, const std::string &response)
{
    std::string want = "Status: " + expected.status + "\r\n" + kHeader + "\r\n" + expected.reason + "\r\n";
    CHECK(response == want, "got: " + Shown(response) + "\nwant: " + Shown(want));
    CHECK(g_handlerCalls.empty(), "a refused request ran a row");
    CHECK(g_platformRecord.zoomMessages.empty() && g_platformRecord.confCalls.empty(), "a refused request executed something");
}

static void CheckReport(const FuzzRequest &r, const std::string &response)
{
    const auto &conf = g_platformRecord.confCalls;
    CHECK(conf.size() == 2 && conf[0] == (ConfCall{"lens.zoom_in", "0"}) && conf[1] == (ConfCall{"lens.zoom_out", "0"}),
          "a report must stop the zoom first, and only that");
    CHECK(g_platformRecord.zoomMessages.empty(), "a report sent a zoom message");
    std::string want;
    if (!r.hasRecord) {
        want = "Status: 503 Service Unavailable\r\n" + kHeader + "\r\ncamera information unavailable\r\n";
    } else {
        want = kHeader + "\r\npan=" + std::to_string(ReportPan(r.record.panPos)) + "\r\ntilt=-" +
               std::to_string(ReportTilt(r.record.tiltPos)) + "\r\nzoom=" + std::to_string(ReportZoom(r.record.zoomPos)) +
               "\r\nOK\r\n";
    }
    CHECK(response == want, "got: " + Shown(response) + "\nwant: " + Shown(want));
}

// What a known handler must have done in its span of the record; the
// stored texts as the model keeps them are updated on the way.
static void CheckHandlerEffects(const HandlerCall &call, const std::string &where, std::string &pan, std::string &panBy)
{
    const auto handler = allSDKdefine[call.row].handler;
    const auto &conf = g_platformRecord.confCalls;
    const auto &zoomBytes = g_platformRecord.zoomMessageBytes;
    size_t confs = call.confEnd - call.confBegin;
    size_t zooms = call.zoomEnd - call.zoomBegin;
    CHECK(call.debugEnd == call.debugBegin, where + ": a handler wrote a debug line");

    if (handler == HandleAbsolutePosition_Pan) {
        CHECK(confs == 0 && zooms == 0, where + ": a pan alone moves nothing");
        pan = call.panAfter;
    } else if (handler == HandleAbsolutePosition_Tilt) {
        CHECK(confs == 1 && zooms == 0 && conf[call.confBegin].key == "pt.action.move.absolute" &&
                  conf[call.confBegin].value.rfind(pan + ",", 0) == 0,
              where + ": one absolute move after the stored pan " + Shown(pan));
    } else if (handler == HandleAbsolutePosition_Zoom) {
        CHECK(confs == 0, where + ": a zoom set a configuration key");
        if (call.stopAfter) {
            CHECK(zooms == 0, where + ": the message waiting when the stop came was sent");
            return;
        }
        CHECK(zooms == 1, where + ": one queue message");
        int32_t level = ZoomLevelFromText(call.value.c_str());
        std::array<unsigned char, 12> want = {0, 0x95, 0, 0};
        for (int i = 0; i < 4; ++i) want[4 + i] = static_cast<unsigned char>(static_cast<uint32_t>(level) >> (8 * i));
        CHECK(zoomBytes[call.zoomBegin] == want, where + ": zoom message bytes for level " + std::to_string(level));
    } else if (handler == HandleRelativePosition_Pan) {
        CHECK(confs == 0 && zooms == 0, where + ": a panby alone moves nothing");
        if (!ModelHasControl(call.value)) panBy = call.value;
    } else if (handler == HandleRelativePosition_Tilt) {
        bool sent = !ModelHasControl(call.value) && panBy.size() + 1 + call.value.size() <= 127;
        CHECK(zooms == 0 && confs == (sent ? 1u : 0u), where + (sent ? ": one relative move" : ": no relative move"));
        if (sent) CHECK(conf[call.confBegin] == (ConfCall{"pt.click_on_center", panBy + "," + call.value}), where);
    }
}

static void CheckServed(const ModelOutcome &expected, const std::string &response)
{
    const PlatformRecord &r = g_platformRecord;
    size_t calls = 0, conf = 0, zoom = 0, debug = 0;
    std::string pan, panBy;
    bool stopped = false;
    for (size_t p = 0; p < expected.pairs.size() && !stopped; ++p) {
        const auto &[name, value] = expected.pairs[p];
        if (!ModelFits(name, value) || name == "_Q_CONTENTTYPE") continue;
        for (size_t row = 0; row < std::size(allSDKdefine); ++row) {
            const SdkDefine &def = allSDKdefine[row];
            if (!SameIgnoringCase(def.caName, name)) continue;
            std::string where = "pair " + std::to_string(p) + " " + Shown(name) + "=" + Shown(value) + ", row " + def.caName;
            if (def.handler == nullptr) {
                if (ModelHasControl(value)) continue;
                std::string line = std::string("___________(") + def.caConfKey + "," + value + ")___________ \r\n";
                CHECK(debug < r.debugLines.size() && r.debugLines[debug] == line, where + ": the key row's debug line");
                CHECK(conf < r.confCalls.size() && r.confCalls[conf] == (ConfCall{def.caConfKey, value}),
                      where + ": the key row's setting");
                ++debug;
                ++conf;
                continue;
            }
            CHECK(calls < g_handlerCalls.size(), where + ": the row was not run");
            const HandlerCall &call = g_handlerCalls[calls++];
            CHECK(call.row == row && call.value == value, where + ": ran row " + std::to_string(call.row) + " with " + Shown(call.value));
            CHECK(call.confBegin == conf && call.zoomBegin == zoom && call.debugBegin == debug,
                  where + ": something happened before the row ran");
            CheckHandlerEffects(call, where, pan, panBy);
            conf = call.confEnd;
            zoom = call.zoomEnd;
            debug = call.debugEnd;
            if (call.stopAfter) stopped = true;
        }
    }
    CHECK(calls == g_handlerCalls.size(), "rows run that no pair asked for");
    CHECK(conf == r.confCalls.size(), "configuration calls no pair asked for");
    CHECK(zoom == r.zoomMessages.size(), "zoom messages no pair asked for");
    CHECK(debug == r.debugLines.size(), "debug lines no pair asked for");
    CHECK(panBy == caPanBy, "stored relative pan " + Shown(caPanBy) + ", expected " + Shown(panBy));
    std::string want = kHeader + "\r\n" + (stopped ? "" : "OK\r\n");
    CHECK(response == want, "got: " + Shown(response) + "\nwant: " + Shown(want));
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzRequest r = Decode(data, size);
    ModelOutcome expected = ModelRequest(r.model);

    // Each input is a fresh process: nothing stored by an earlier one.
    memset(caPan, 0, sizeof caPan);
    memset(caPanBy, 0, sizeof caPanBy);
    ResetPlatform(r.hasRecord ? &r.record : nullptr);
    if (r.stopInZoomWait) {
        g_platformRecord.zoomSendsFull = 1;
        g_platformRecord.stopWhileFull = true;
    }
    g_handlerCalls.clear();

    ServeRequest(BindFakeRequest(&r.fake), kTracedTable.data(), kTracedTable.size());
    CHECK(r.fake.bodyRead == expected.bodyRead,
          "read " + std::to_string(r.fake.bodyRead) + " bytes of the input, expected " + std::to_string(expected.bodyRead));

    if (!expected.status.empty())
        CheckRefusal(expected, r.fake.response);
    else if (expected.pairs.empty())
        CheckReport(r, r.fake.response);
    else
        CheckServed(expected, r.fake.response);
    return 0;
}
