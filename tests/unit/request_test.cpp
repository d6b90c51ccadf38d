#include "service/request.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <utility>
#include <vector>

#include "service/pan_tilt.h"
#include "service/parameter_table.h"
#include "service/request_params.h"
#include "tests/support/fake_request.h"
#include "tests/support/recording_platform.h"

namespace {

constexpr char kHeader[] = "Content-Type:text/plain\r\n\r\n";

class Request : public testing::Test {
protected:
    void SetUp() override
    {
        info = {};
        ResetPlatform(&info);
        memset(caPan, 0, sizeof caPan);
        memset(caPanBy, 0, sizeof caPanBy);
    }

    std::string Serve(FakeRequest request) { return ServeWithHandlerTable(std::move(request)); }

    CameraInfo info;
};

TEST_F(Request, WorkedMovesAnswerOkAndSetOneKey)
{
    const struct {
        const char *query;
        ConfCall want;
    } rows[] = {
        {"pan=90000&tilt=-45000", {"pt.action.move.absolute", "90.000000,45.000000"}},
        {"pan=-90000&tilt=0", {"pt.action.move.absolute", "270.000000,90.000000"}},
        {"pan=12345&tilt=-90000", {"pt.action.move.absolute", "12.345000,0.000000"}},
        {"panby=120&tiltby=-35", {"pt.click_on_center", "120,-35"}},
        {"PAN=1000&Tilt=-45000", {"pt.action.move.absolute", "1.000000,45.000000"}},
    };
    for (const auto &row : rows) {
        ResetPlatform(&info);
        EXPECT_EQ(Serve(GetRequest(row.query)), std::string(kHeader) + "OK\r\n") << row.query;
        EXPECT_EQ(g_platformRecord.confCalls, std::vector<ConfCall>{row.want}) << row.query;
    }
}

TEST_F(Request, PairsRunInRequestOrder)
{
    Serve(GetRequest("pan=10000"));
    Serve(GetRequest("tilt=-45000&pan=90000&zoom=10&zoom=20&tilt=-1000"));
    const std::vector<std::string> want = {
        "conf pt.action.move.absolute=10.000000,45.000000",
        "zoom 1",
        "zoom 2",
        "conf pt.action.move.absolute=90.000000,89.000000",
    };
    EXPECT_EQ(g_platformRecord.events, want);
}

TEST_F(Request, UnknownOrUnfitPairsChangeNothing)
{
    const std::string long128(128, '1'), long127(127, '1');
    const char *queries[] = {"foo=1", "pan%20=1&tilt%20=-1", "_Q_CONTENTTYPE=x&_q_contenttype=y", "tilt=-1%00"};
    for (const char *query : queries) {
        EXPECT_EQ(Serve(GetRequest(query)), std::string(kHeader) + "OK\r\n") << query;
    }
    EXPECT_EQ(Serve(GetRequest("tiltby=" + long128)), std::string(kHeader) + "OK\r\n");
    EXPECT_EQ(Serve(GetRequest(std::string(128, 't') + "=1")), std::string(kHeader) + "OK\r\n");
    EXPECT_TRUE(g_platformRecord.events.empty());

    Serve(GetRequest("panby=" + long127)); // the longest value that fits
    EXPECT_STREQ(caPanBy, long127.c_str());
    Serve(GetRequest("panby=12&panby=" + long128 + "&tiltby=5")); // skipped: the stored pan stays
    EXPECT_EQ(g_platformRecord.confCalls, (std::vector<ConfCall>{{"pt.click_on_center", "12,5"}}));
}

TEST_F(Request, NoParametersStopsZoomThenReports)
{
    info.panPos = 16000;
    info.tiltPos = 3100;
    info.zoomPos = 10;
    EXPECT_EQ(Serve(GetRequest("")), std::string(kHeader) + "pan=90010\r\ntilt=-45000\r\nzoom=100\r\nOK\r\n");
    const std::vector<ConfCall> want = {{"lens.zoom_in", "0"}, {"lens.zoom_out", "0"}};
    EXPECT_EQ(g_platformRecord.confCalls, want);
}

TEST_F(Request, NoParametersWithoutRecordStopsZoomAndAnswers503)
{
    ResetPlatform(nullptr);
    EXPECT_EQ(Serve(GetRequest("")),
              "Status: 503 Service Unavailable\r\nContent-Type:text/plain\r\n\r\ncamera information unavailable\r\n");
    EXPECT_EQ(g_platformRecord.confCalls.size(), 2u);
    // With parameters the record is not needed.
    EXPECT_EQ(Serve(GetRequest("zoom=10")), std::string(kHeader) + "OK\r\n");
}

TEST_F(Request, RefusedRequestExecutesNothing)
{
    FakeRequest shortBody = PostRequest("pan=1&tilt=-1&zoom=10");
    shortBody.vars["CONTENT_LENGTH"] = "100";
    FakeRequest head = GetRequest("pan=1&tilt=-1&zoom=10");
    head.vars["REQUEST_METHOD"] = "HEAD";
    FakeRequest report = GetRequest(""); // no pairs: it would stop the zoom
    report.vars["REQUEST_METHOD"] = "OPTIONS";
    FakeRequest noLength = PostRequest("pan=1&tilt=-1&zoom=10");
    noLength.vars.erase("CONTENT_LENGTH");
    const struct {
        FakeRequest request;
        const char *status, *reason;
    } rows[] = {
        {shortBody, "400 Bad Request", "request body incomplete"},
        {head, "405 Method Not Allowed", "method not allowed"},
        {report, "405 Method Not Allowed", "method not allowed"},
        {noLength, "411 Length Required", "content length required"},
    };
    for (const auto &row : rows) {
        EXPECT_EQ(Serve(row.request),
                  std::string("Status: ") + row.status + "\r\nContent-Type:text/plain\r\n\r\n" + row.reason + "\r\n");
        EXPECT_TRUE(g_platformRecord.events.empty()) << row.status;
    }
}

// A refused request's body is read off before the answer, up to the body
// limit: a web server that finds it unread when a CGI program exits resets
// the connection, and the client loses the refusal. Not a byte further:
// several servers leave the input open after the request, and a read past
// the body would never return (the fake stops the test then).
TEST_F(Request, RefusalReadsOffTheAnnouncedBodyAndNoFurther)
{
    const std::string small(100, 'x');
    const std::string large(kMaxBodyBytes + 4096, 'x');
    std::string pairs = "a=1";
    for (size_t i = 0; i < kMaxPairs; ++i) pairs += "&a=1";
    const std::string more = "and what follows on the input";
    auto open = [](FakeRequest request, const std::string &after = "") {
        request.body += after;
        request.inputStaysOpen = true;
        return request;
    };
    auto set = [](FakeRequest request, const char *name, const char *value) {
        request.vars[name] = value;
        return request;
    };
    auto unset = [](FakeRequest request, const char *name) {
        request.vars.erase(name);
        return request;
    };
    auto chunked = [&](FakeRequest request) { return set(unset(request, "CONTENT_LENGTH"), "HTTP_TRANSFER_ENCODING", "chunked"); };
    FakeRequest tooLargeInPieces = open(PostRequest(large));
    tooLargeInPieces.maxChunk = 1000;
    FakeRequest longQuery = GetRequest(std::string(kMaxQueryBytes + 1, 'q'));
    const struct {
        const char *what;
        FakeRequest request;
        size_t read;
    } rows[] = {
        {"415", open(set(PostRequest(small), "CONTENT_TYPE", "text/plain"), more), small.size()},
        {"405 with a length", open(set(PostRequest(small), "REQUEST_METHOD", "PUT"), more), small.size()},
        {"413 too many pairs", open(PostRequest(pairs), more), pairs.size()},
        {"413 over the limit", open(PostRequest(large)), kMaxBodyBytes},
        {"413 over the limit, in pieces", tooLargeInPieces, kMaxBodyBytes},
        {"400 short body", set(PostRequest(small.substr(1)), "CONTENT_LENGTH", "100"), small.size() - 1},
        // No length: nothing is read, whatever the input holds.
        {"411", open(unset(PostRequest(small), "CONTENT_LENGTH"), more), 0},
        {"400 length not a number", open(set(PostRequest(small), "CONTENT_LENGTH", "12x"), more), 0},
        {"400 length -1", open(set(PostRequest(small), "CONTENT_LENGTH", "-1"), more), 0},
        {"405 OPTIONS", open(set(GetRequest(""), "REQUEST_METHOD", "OPTIONS"), more), 0},
        {"405 HEAD", open(unset(set(GetRequest("pan=1"), "REQUEST_METHOD", "HEAD"), "CONTENT_LENGTH"), more), 0},
        {"414", open(unset(longQuery, "CONTENT_LENGTH"), more), 0},
        // A body in a transfer coding, as far as it comes (Apache decodes a
        // chunked one and ends the input), and no further (uwsgi passes
        // the coding on and sends nothing).
        {"411 chunked", chunked(PostRequest(small)), small.size()},
        {"405 chunked", chunked(set(PostRequest(small), "REQUEST_METHOD", "PUT")), small.size()},
        {"411 chunked over the limit", chunked(PostRequest(large)), kMaxBodyBytes},
        {"400 length -1 chunked", set(chunked(PostRequest(small)), "CONTENT_LENGTH", "-1"), small.size()},
        {"411 chunked, the input left open", open(chunked(PostRequest(small))), small.size()},
        {"411 chunked, nothing sent", open(chunked(PostRequest(""))), 0},
    };
    for (auto row : rows) {
        ServeRequest(BindFakeRequest(&row.request), allSDKdefine, std::size(allSDKdefine));
        EXPECT_EQ(row.request.response.rfind("Status: ", 0), 0u) << row.what << ": " << row.request.response;
        EXPECT_EQ(row.request.bodyRead, row.read) << row.what;
        EXPECT_TRUE(g_platformRecord.events.empty()) << row.what;
    }
}

TEST_F(Request, ControlCharactersNeverReachTheCameraAsText)
{
    Serve(GetRequest("panby=12&tiltby=5"));
    Serve(PostRequest("panby=1%0D%0Apt.x%3D1&tiltby=2%0A&tiltby=3%7F&panby=%1B&tiltby=-4"));
    Serve(GetRequest("pan=%0A90000&tilt=-45000%0D")); // numbers are parsed, not passed on
    const std::vector<ConfCall> want = {{"pt.click_on_center", "12,5"},
                                        {"pt.click_on_center", "12,-4"},
                                        {"pt.action.move.absolute", "90.000000,45.000000"}};
    EXPECT_EQ(g_platformRecord.confCalls, want);
}

// A stop (SIGTERM, SIGUSR1) while a zoom waits on a full queue drops that
// message, runs no further pair and leaves the request without its OK.
TEST_F(Request, StopDuringFullQueueDropsTheWaitingZoomAndTheOk)
{
    g_platformRecord.zoomSendsFull = 3;
    EXPECT_EQ(Serve(GetRequest("zoom=10&pan=90000&tilt=-45000")), std::string(kHeader) + "OK\r\n");
    EXPECT_EQ(g_platformRecord.zoomSendAttempts, 4) << "a full queue is waited on";

    ResetPlatform(&info);
    g_platformRecord.zoomSendsFull = 3;
    g_platformRecord.stopWhileFull = true;
    EXPECT_EQ(Serve(GetRequest("zoom=10&pan=90000&tilt=-45000")), kHeader);
    EXPECT_EQ(g_platformRecord.zoomSendAttempts, 1);
    EXPECT_TRUE(g_platformRecord.events.empty()) << "the pairs after it are not carried out";
}

} // namespace
