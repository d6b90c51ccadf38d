#include "service/zoom_command.h"

#include <array>
#include <gtest/gtest.h>

#include "tests/support/recording_platform.h"

TEST(ZoomLevel, TenthsOfAStepToWholeSteps)
{
    const struct {
        const char *value;
        int32_t want;
    } rows[] = {
        {"10", 1},   {"7", 0},    {"29", 3},   {"30", 3},     {"35", 3},  {"100", 10},
        {"300", 30}, {"-15", -1}, {"abc", 0},  {"", 0},       {"-9", 0},  {"1e20", INT32_MAX},
        {"-1e20", INT32_MIN},     {"nan", 0},  {"inf", INT32_MAX},        {"21474836470", INT32_MAX},
        {"-nan", 0}, {"-inf", INT32_MIN}, // a negative NaN is still 0
        {" 50", 5},  {"0x64", 10}, // strtod's rules: leading blanks, hexadecimal
    };
    for (const auto &row : rows) EXPECT_EQ(ZoomLevelFromText(row.value), row.want) << "zoom=" << row.value;
}

TEST(ZoomLevel, SinglePrecisionNarrowingDecidesTheStep)
{
    // In double precision 0.9 + 0.1 is exactly 1, and each of these would
    // be one step more; narrowed first, 0.9 becomes 0.89999998 and the sum
    // stays below the step. The camera says 0.
    const struct {
        const char *value;
        int32_t want;
    } rows[] = {{"9", 0}, {"19", 1}, {"99", 9}, {"89", 8}};
    for (const auto &row : rows) EXPECT_EQ(ZoomLevelFromText(row.value), row.want) << "zoom=" << row.value;
}

// Fills the stack below the caller with a pattern, so that a message built
// there without clearing its gap bytes would show the pattern.
[[gnu::noinline]] static void DirtyTheStack()
{
    volatile unsigned char junk[4096];
    for (size_t i = 0; i < sizeof junk; ++i) junk[i] = 0xa5;
}

TEST(ZoomMessage, TwelveLittleEndianBytesWithZeroGap)
{
    ResetPlatform(nullptr);
    DirtyTheStack();
    HandleAbsolutePosition_Zoom("-15");
    ASSERT_EQ(g_platformRecord.zoomMessageBytes.size(), 1u);
    const std::array<unsigned char, 12> want = {0, 0x95, 0, 0, 0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0};
    EXPECT_EQ(g_platformRecord.zoomMessageBytes[0], want);
}

TEST(ZoomMessage, FullQueueIsWaitedOnUntilAStopIsAsked)
{
    ResetPlatform(nullptr);
    g_platformRecord.zoomSendsFull = 5;
    HandleAbsolutePosition_Zoom("100");
    EXPECT_EQ(g_platformRecord.zoomSendAttempts, 6);
    ASSERT_EQ(g_platformRecord.zoomMessages.size(), 1u);
    EXPECT_EQ(g_platformRecord.zoomMessages[0].level, 10);

    ResetPlatform(nullptr);
    g_platformRecord.zoomSendsFull = 5;
    g_platformRecord.stopWhileFull = true;
    HandleAbsolutePosition_Zoom("100");
    EXPECT_EQ(g_platformRecord.zoomSendAttempts, 1) << "a stop ends the wait";
    EXPECT_TRUE(g_platformRecord.zoomMessages.empty());
}
