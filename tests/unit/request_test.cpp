#include "service/request.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "service/pan_tilt.h"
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

    std::string Serve(FakeRequest request)
    {
        ServeRequest(BindFakeRequest(&request));
        return request.response;
    }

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
    EXPECT_EQ(Serve(shortBody), "Status: 400 Bad Request\r\nContent-Type:text/plain\r\n\r\nrequest body incomplete\r\n");
    EXPECT_TRUE(g_platformRecord.events.empty());
}

} // namespace
