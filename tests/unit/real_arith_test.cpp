/*
 * Tests three arithmetic helpers on worked values. RealToInt32 truncates toward zero and saturates
 * at the int32 bounds. NarrowToFloat rounds a double to the nearest float. WrappingMul32
 * multiplies with two's-complement wrap.
 */
#include "service/real_arith.h"

#include <cfloat>
#include <cmath>
#include <gtest/gtest.h>

TEST(RealToInt32, TruncatesSaturatesAndMapsNanToZero)
{
    // Because truncation goes toward zero, 2147483647.9 still fits while 2147483648.0 saturates.
    // Infinities saturate, and NaN of either sign gives 0.
    const struct {
        double in;
        int32_t want;
    } rows[] = {
        {0.0, 0},
        {-0.0, 0},
        {1.9, 1},
        {-1.9, -1},
        {2147483647.9, INT32_MAX},
        {2147483648.0, INT32_MAX},
        {-2147483648.9, INT32_MIN},
        {-2147483649.0, INT32_MIN},
        {1e20, INT32_MAX},
        {-1e20, INT32_MIN},
        {INFINITY, INT32_MAX},
        {-INFINITY, INT32_MIN},
        {NAN, 0},
        {-NAN, 0},
    };
    for (const auto &row : rows) EXPECT_EQ(RealToInt32(row.in), row.want) << "input " << row.in;
}

TEST(NarrowToFloat, RoundsToNearestAndOverflowsToInfinity)
{
    // Ties go to the even neighbour. A double half a float step or more past FLT_MAX becomes
    // infinity; one just under that stays FLT_MAX.
    const struct {
        double in;
        float want;
    } rows[] = {
        {0.1, 0x1.99999ap-4f},                // nearest, above
        {2.9, 0x1.733334p+1f},                // nearest, above
        {1.0 + 0x1p-24, 1.0f},                // a tie goes to the even neighbour, down
        {1.0 + 0x3p-24, 1.0f + 0x1p-22f},     // and up
        {1.0 + 0x1.8p-24, 1.0f + 0x1p-23f},   // past the tie: away from 1
        {static_cast<double>(FLT_MAX), FLT_MAX},
        {0x1.fffffefffffffp127, FLT_MAX}, // just under half a step past FLT_MAX
        {0x1.ffffffp127, INFINITY},       // exactly half a step: ties to even, upward
        {1e40, INFINITY},
        {-1e40, -INFINITY},
        {INFINITY, INFINITY},
    };
    for (const auto &row : rows) EXPECT_EQ(NarrowToFloat(row.in), row.want) << "input " << row.in;
    // NaN never compares equal, so it is checked with isnan rather than in the table.
    EXPECT_TRUE(std::isnan(NarrowToFloat(NAN)));
}

TEST(WrappingMul32, WrapsAsTwosComplement)
{
    // Example: 2147484 * 1000 is 2147484000, which is 2^32 too large, so it wraps to -2147483296.
    const struct {
        int32_t a, b, want;
    } rows[] = {
        {2147483, 1000, 2147483000},
        {2147484, 1000, -2147483296},
        {-2147484, 1000, 2147483296},
        {65536, 65536, 0},
        {INT32_MIN, -1, INT32_MIN},
        {214748365, 10, -2147483646},
    };
    for (const auto &row : rows) EXPECT_EQ(WrappingMul32(row.a, row.b), row.want) << row.a << " * " << row.b;
}
