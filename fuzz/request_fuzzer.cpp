// Arbitrary requests through the whole handler: parser, the real parameter
// table and its handlers, with the platform and the zoom queue recorded.
// Beyond "no crash, no leak, no undefined behaviour" every run checks:
//   - the response is header + OK (the three report lines when there are no
//     pairs) or a "Status:" refusal without OK, and it is the one the
//     independent model in request_model.cpp expects;
//   - the handlers receive exactly the model's fitting pairs, in order, so no
//     name or value over 127 characters or holding a NUL reaches them;
//   - each handler's trace: one queue message per zoom, one datagram per
//     tilt and per fitting tiltby, the two zoom stops before a report, and
//     nothing at all for a refused request.
//
// Input: a first line of flags (one character) and optionally the record's
// three counts; then lines REQUEST_METHOD, CONTENT_TYPE, CONTENT_LENGTH ("*"
// for the body's size), QUERY_STRING; the rest is the body. Missing lines are
// empty. Flag bits: 1 no REQUEST_METHOD, 2 no CONTENT_TYPE, 4 no
// CONTENT_LENGTH, 8 no QUERY_STRING, 16 no camera record, 32 body arrives in
// pieces of at most 7 bytes.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/handler_trace.h"
#include "fuzz/request_model.h"
#include "service/pan_tilt.h"
#include "service/position_report.h"
#include "service/request.h"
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
    CameraInfo record;
};

static FuzzRequest Decode(const uint8_t *data, size_t size)
{
    std::string rest(reinterpret_cast<const char *>(data), size);
    std::string first = TakeLine(rest);
    unsigned flags = first.empty() ? 0 : static_cast<unsigned char>(first[0]);

    FuzzRequest r{};
    r.hasRecord = (flags & 16) == 0;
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

static void CheckRefusal(const ModelOutcome &expected, const std::string &response)
{
    std::string want = "Status: " + expected.status + "\r\n" + kHeader + "\r\n" + expected.reason + "\r\n";
    CHECK(response == want, "got: " + Shown(response) + "\nwant: " + Shown(want));
    CHECK(g_handlerCalls.empty(), "a refused request reached a handler");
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

static void CheckServed(const ModelOutcome &expected, const std::string &response)
{
    CHECK(response == kHeader + "\r\nOK\r\n", "got: " + Shown(response));

    std::vector<HandlerCall> want;
    for (const auto &[name, value] : expected.pairs)
        if (const char *target = ModelTarget(name, value)) want.push_back({target, value, ""});
    CHECK(g_handlerCalls.size() == want.size(),
          "handler calls " + std::to_string(g_handlerCalls.size()) + ", fitting pairs " + std::to_string(want.size()));

    // Replay the handler calls against their traces.
    std::string pan, panBy;
    size_t conf = 0, zoom = 0;
    const auto &confCalls = g_platformRecord.confCalls;
    const auto &zoomMessages = g_platformRecord.zoomMessages;
    for (size_t i = 0; i < want.size(); ++i) {
        const HandlerCall &call = g_handlerCalls[i];
        std::string where = "pair " + std::to_string(i) + " " + want[i].parameter + "=" + Shown(want[i].value);
        CHECK(call.parameter == want[i].parameter && call.value == want[i].value,
              where + " reached " + call.parameter + "=" + Shown(call.value));
        CHECK(call.value.size() <= 127, where);
        if (call.parameter == "pan") {
            pan = call.panAfter;
        } else if (call.parameter == "panby") {
            panBy = call.value;
        } else if (call.parameter == "tilt") {
            CHECK(conf < confCalls.size() && confCalls[conf].key == "pt.action.move.absolute" &&
                      confCalls[conf].value.rfind(pan + ",", 0) == 0,
                  where + ": one absolute move after the stored pan " + pan);
            ++conf;
        } else if (call.parameter == "tiltby") {
            if (panBy.size() + 1 + call.value.size() <= 127) {
                CHECK(conf < confCalls.size() && confCalls[conf] == (ConfCall{"pt.click_on_center", panBy + "," + call.value}),
                      where + ": one relative move");
                ++conf;
            }
        } else if (call.parameter == "zoom") {
            CHECK(zoom < zoomMessages.size(), where + ": no zoom message");
            const LensZoomMsg &m = zoomMessages[zoom++];
            CHECK(m.kind == 0 && m.cmd == kZoomCommand && m.extra == 0 && m.level == ZoomLevelFromText(call.value.c_str()),
                  where + ": zoom message level " + std::to_string(m.level));
        }
    }
    CHECK(conf == confCalls.size(), "configuration calls no pair asked for");
    CHECK(zoom == zoomMessages.size(), "zoom messages no pair asked for");
    CHECK(panBy == caPanBy, "stored relative pan " + Shown(caPanBy) + ", last panby " + Shown(panBy));
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzRequest r = Decode(data, size);
    ModelOutcome expected = ModelRequest(r.model);

    // Each input is a fresh process: nothing stored by an earlier one.
    memset(caPan, 0, sizeof caPan);
    memset(caPanBy, 0, sizeof caPanBy);
    ResetPlatform(r.hasRecord ? &r.record : nullptr);
    g_handlerCalls.clear();

    ServeRequest(BindFakeRequest(&r.fake));

    if (!expected.status.empty())
        CheckRefusal(expected, r.fake.response);
    else if (expected.pairs.empty())
        CheckReport(r, r.fake.response);
    else
        CheckServed(expected, r.fake.response);
    return 0;
}
