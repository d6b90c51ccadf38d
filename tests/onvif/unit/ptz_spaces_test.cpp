// The generic spaces on the camera's ranges: the table of docs/onvif.md.
#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "onvif/ptz_spaces.h"
#include "platform/camera_info.h"
#include "platform/zoom_queue.h"

TEST(PtzSpaces, PositionsToTheCamerasAbsoluteMove)
{
    const struct {
        double pan, tilt;
        const char *move;
    } rows[] = {
        {0.0, 0.0, "0.000000,45.000000"},    {0.5, 0.0, "90.000000,45.000000"},
        {-0.5, -1.0, "270.000000,0.000000"}, {1.0, 1.0, "180.000000,90.000000"},
        {-1.0, 1.0, "180.000000,90.000000"}, {0.25, 0.5, "45.000000,67.500000"},
        {-0.0, 0.0, "360.000000,45.000000"}, // a negative zero is negative, as the handler's "-0"
        {0.999999, -0.999999, "179.999817,0.000046"},
    };
    for (const auto &row : rows) {
        char move[kTextSize];
        PanTiltMoveText(row.pan, row.tilt, move);
        EXPECT_STREQ(move, row.move) << row.pan << "," << row.tilt;
    }
}

TEST(PtzSpaces, ZoomToTheQueuesStep)
{
    const struct {
        double zoom;
        int32_t step;
    } rows[] = {{0.0, 0}, {1.0, kZoomStepMax}, {0.5, 15}, {0.1, 3}, {0.2, 6}, {0.3, 9}, {1.0 / 30, 1}, {0.0333, 1}, {0.03, 0}};
    for (const auto &row : rows) EXPECT_EQ(ZoomStepFor(row.zoom), row.step) << row.zoom;
}

TEST(PtzSpaces, RecordCountsToPositions)
{
    const struct {
        int32_t pan, tilt, zoom;
        double x, y, z;
    } rows[] = {
        {0, 0, 0, 0.0, -1.0, 0.0},
        {16000, 6199, 30, 0.5, 1.0, 1.0},
        {32000, 3100, 15, 1.0, 3100 * 2.0 / 6199 - 1, 0.5},
        {48000, 0, 0, -0.5, -1.0, 0.0},
        {64000, 0, 0, 0.0, -1.0, 0.0},   // a full turn is no turn
        {-16000, 0, 0, -0.5, -1.0, 0.0}, // a count below zero wraps
        {32001, 0, 0, 32001 * 360.0 / 64000 / 180 - 2, -1.0, 0.0},
    };
    for (const auto &row : rows) {
        PtzPosition p = PositionFromCounts(row.pan, row.tilt, row.zoom);
        EXPECT_DOUBLE_EQ(p.pan, row.x) << row.pan;
        EXPECT_DOUBLE_EQ(p.tilt, row.y) << row.tilt;
        EXPECT_DOUBLE_EQ(p.zoom, row.z) << row.zoom;
    }
}

// The camera rounds degrees to counts half up (simulator/README.md): every
// count read back and sent again lands on itself, so a halt halts where
// the head is and a preset comes back to its count.
static int32_t CameraCounts(double degrees, double countsPerDegree)
{
    return static_cast<int32_t>(std::floor(degrees * countsPerDegree + 0.5));
}

TEST(PtzSpaces, EveryCountSentBackLandsOnItself)
{
    for (int32_t pan = 0; pan < kRecordPanCountsPerTurn; pan += 7) {
        for (int32_t tilt : {0, 1, 2, 3099, 3100, 6198, 6199}) {
            PtzPosition p = PositionFromCounts(pan, tilt, 0);
            char move[kTextSize];
            PanTiltMoveText(p.pan, p.tilt, move);
            double panDegrees = strtod(move, nullptr);
            double tiltDegrees = strtod(strchr(move, ',') + 1, nullptr);
            EXPECT_EQ(CameraCounts(panDegrees, 64000.0 / 360.0) % kRecordPanCountsPerTurn, pan) << move;
            EXPECT_EQ(CameraCounts(tiltDegrees, static_cast<double>(kRecordTiltCountsPer90Degrees) / 90.0), tilt) << move;
        }
    }
    for (int32_t zoom = 0; zoom <= kZoomStepMax; ++zoom) EXPECT_EQ(ZoomStepFor(PositionFromCounts(0, 0, zoom).zoom), zoom);
}

TEST(PtzSpaces, RangesRefuseWhatLiesOutside)
{
    EXPECT_TRUE(InPanTiltRange(-1.0, 1.0));
    EXPECT_FALSE(InPanTiltRange(1.0000001, 0.0));
    EXPECT_FALSE(InPanTiltRange(0.0, -1.5));
    EXPECT_FALSE(InPanTiltRange(NAN, 0.0));
    EXPECT_TRUE(InZoomRange(0.0));
    EXPECT_FALSE(InZoomRange(-0.01));
    EXPECT_FALSE(InZoomRange(NAN));
}

TEST(PtzSpaces, RelativeMovesWrapPanAndHoldTheRest)
{
    const struct {
        PtzPosition from;
        double dx, dy, dz;
        PtzPosition to;
    } rows[] = {
        {{0.5, 0.0, 0.5}, 0.25, -0.5, 0.25, {0.75, -0.5, 0.75}},
        {{0.9, 0.9, 0.9}, 0.2, 0.5, 0.5, {-0.9, 1.0, 1.0}},    // pan past half a turn comes round
        {{-0.9, -0.9, 0.1}, -0.2, -0.5, -0.5, {0.9, -1.0, 0.0}},
    };
    for (const auto &row : rows) {
        PtzPosition to = Translated(row.from, row.dx, row.dy, row.dz);
        EXPECT_NEAR(to.pan, row.to.pan, 1e-12);
        EXPECT_NEAR(to.tilt, row.to.tilt, 1e-12);
        EXPECT_NEAR(to.zoom, row.to.zoom, 1e-12);
    }
}

TEST(PtzSpaces, ContinuousMovesHeadForTheEndInTheirDirection)
{
    const double reach = kContinuousPanReachDegrees / 180.0;
    const struct {
        PtzPosition from;
        double vx, vy, vz;
        PtzPosition to;
    } rows[] = {
        {{0.25, 0.0, 0.5}, 0.5, 1.0, -0.1, {1.0, 1.0, 0.0}},
        {{0.25, 0.0, 0.5}, -0.5, -1.0, 0.1, {0.25 - reach, -1.0, 1.0}},
        {{-0.25, 0.3, 0.5}, -0.01, 0.0, 0.0, {-1.0, 0.3, 0.5}}, // a velocity of 0 stays put
        // Half a turn or more to the end: the camera would turn the other
        // way, so the head goes as far as it surely turns this way.
        {{-0.9, 0.0, 0.0}, 1.0, 0.0, 0.0, {-0.9 + reach, 0.0, 0.0}},
        {{0.9, 0.0, 0.0}, -1.0, 0.0, 0.0, {0.9 - reach, 0.0, 0.0}},
        {{1.0, 0.0, 0.0}, 1.0, 0.0, 0.0, {1.0, 0.0, 0.0}},
    };
    for (const auto &row : rows) {
        PtzPosition to = ContinuousTarget(row.from, row.vx, row.vy, row.vz);
        EXPECT_NEAR(to.pan, row.to.pan, 1e-12) << row.from.pan << " " << row.vx;
        EXPECT_NEAR(to.tilt, row.to.tilt, 1e-12);
        EXPECT_NEAR(to.zoom, row.to.zoom, 1e-12);
        // Never half a turn or more away: the head turns the way asked.
        EXPECT_LT(std::fabs(to.pan - row.from.pan) * 180.0, 180.0);
    }
}
