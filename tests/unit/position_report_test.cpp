#include "service/position_report.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "tests/support/fake_request.h"
#include "tests/support/recording_platform.h"

TEST(PositionReport, CountsToWebUnits)
{
    const struct {
        int32_t panPos, tiltPos, zoomPos;
        int32_t pan, tilt, zoom;
    } rows[] = {
        {0, 0, 0, 0, 90000, 0},
        {1, 1, 1, 10, 90000, 10},
        {16000, 3100, 10, 90010, 45000, 100},
        {32000, 6199, 3, 180010, 0, 30},
        {63999, 62, 5, 360000, 89000, 50},
        {64000, 6198, 0, 360010, 0, 0},      // a full turn: nothing wraps
        {320000, 7000, 0, 1800010, -11000, 0}, // beyond the span: "tilt=--11000"
        {-1, -1, -3, 0, 90000, -30},
        {-16000, -6199, 0, -89990, 180000, 0},
        // 32-bit products wrap as on the camera
        {2147483, 2147484, 214748365, 12079600, 31268000, -2147483646},
        {2147484, -2147484, -214748365, -12079580, -31088000, 2147483646},
        {2147483647, 2147483647, 2147483647, 0, 90000, -10},
        {INT32_MIN, INT32_MIN, INT32_MIN, 10, 90000, 0},
        // The tilt's 90010 shows only where the cut to whole degrees is
        // close: 89 steps land on 82000 exactly, 78 steps leave 990 over,
        // and beyond the span 1089 steps land on -8000. Without these rows
        // 90000, 90011 or 90100 in its place would pass.
        {0, 552, 0, 0, 82000, 0},
        {0, 484, 0, 0, 82000, 0},
        {0, 6753, 0, 0, -8000, 0},
    };
    for (const auto &row : rows) {
        EXPECT_EQ(ReportPan(row.panPos), row.pan) << "panPos " << row.panPos;
        EXPECT_EQ(ReportTilt(row.tiltPos), row.tilt) << "tiltPos " << row.tiltPos;
        EXPECT_EQ(ReportZoom(row.zoomPos), row.zoom) << "zoomPos " << row.zoomPos;
    }
}

TEST(PositionReport, StopsZoomThenWritesThreeLinesWithFixedTiltMinus)
{
    CameraInfo info = {};
    info.panPos = 32000;
    info.tiltPos = 7000;
    info.zoomPos = 3;
    ResetPlatform(&info);
    FakeRequest request;
    RequestIo io = BindFakeRequest(&request);
    EXPECT_TRUE(WritePositionReport(io.write));
    EXPECT_EQ(request.response, "Content-Type:text/plain\r\n\r\npan=180010\r\ntilt=--11000\r\nzoom=30\r\n");
    EXPECT_EQ(g_platformRecord.confCalls, (std::vector<ConfCall>{{"lens.zoom_in", "0"}, {"lens.zoom_out", "0"}}));
}

// The camera's processes start after the handler, restart and make the
// record anew, or go: each report reads the record the camera keeps at that
// moment, and without one answers 503 (the zoom still stopped).
TEST(PositionReport, ReadsTheRecordTheCameraKeepsNow)
{
    CameraInfo first = {};
    first.panPos = 16000;
    CameraInfo second = {};
    second.panPos = 32000;
    ResetPlatform(nullptr);
    const struct {
        const char *what;
        CameraInfo *live;
        const char *panLine; // null: the 503 refusal
    } rows[] = {
        {"no record yet", nullptr, nullptr},
        {"the camera's processes started", &first, "pan=90010\r\n"},
        {"they restarted and made it anew", &second, "pan=180010\r\n"},
        {"they went", nullptr, nullptr},
    };
    for (const auto &row : rows) {
        g_platformRecord.liveRecord = row.live;
        g_platformRecord.confCalls.clear();
        FakeRequest request;
        RequestIo io = BindFakeRequest(&request);
        EXPECT_EQ(WritePositionReport(io.write), row.panLine != nullptr) << row.what;
        if (row.panLine != nullptr)
            EXPECT_NE(request.response.find(row.panLine), std::string::npos) << row.what << ": " << request.response;
        else
            EXPECT_NE(request.response.find("503"), std::string::npos) << row.what << ": " << request.response;
        EXPECT_EQ(g_platformRecord.confCalls.size(), 2u) << row.what << ": the zoom is stopped first";
    }
}
