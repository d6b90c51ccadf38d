#include "service/zoom_command.h"

#include <cstdlib>
#include <cstring>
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
    // In double precision 0.9 + 0.1 is exactly 1; narrowed first, 0.9 becomes
    // 0.89999998 and the sum stays below the step. The camera says 0.
    const struct {
        const char *value;
        int32_t want;
    } rows[] = {{"9", 0}, {"19", 1}, {"99", 9}, {"89", 8}};
    for (const auto &row : rows) {
        EXPECT_EQ(ZoomLevelFromText(row.value), row.want) << "zoom=" << row.value;
        EXPECT_EQ(static_cast<int32_t>(strtod(row.value, nullptr) / 10.0 + 0.1), row.want + 1)
            << "without the narrowing zoom=" << row.value << " would be one step more";
    }
}

TEST(ZoomMessage, TwelveLittleEndianBytesWithZeroGapAndPriority)
{
    ResetPlatform(nullptr);
    HandleAbsolutePosition_Zoom("-15");
    ASSERT_EQ(g_platformRecord.zoomMessages.size(), 1u);
    const unsigned char want[12] = {0, 0x95, 0, 0, 0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0};
    EXPECT_EQ(memcmp(&g_platformRecord.zoomMessages[0], want, sizeof want), 0);
    EXPECT_EQ(kZoomPriority, 10u);
}
