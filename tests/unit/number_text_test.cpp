// FloatText and IntText against the C library's "%f" and "%d", value by
// value. FloatText is proven on every angle the pan and tilt handlers can
// produce from a whole number of millidegrees in their ranges, with both
// float neighbours of each, on every power of two with its neighbours, on
// the special values, and on a large sample of all 2^32 bit patterns. On
// the camera's ARM (under the emulator) the sample is smaller.
#include "service/number_text.h"

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <string>

#include "service/pan_tilt.h"

namespace {

#if defined(__arm__)
constexpr uint64_t kRandomFloats = 1000000;
#else
constexpr uint64_t kRandomFloats = 6000000;
#endif

float FromBits(uint32_t bits)
{
    float f;
    memcpy(&f, &bits, sizeof f);
    return f;
}

uint32_t BitsOf(float f)
{
    uint32_t bits;
    memcpy(&bits, &f, sizeof bits);
    return bits;
}

// Compares FloatText with snprintf for each value given; keeps the first
// few differences for the failure message. Also checks that FloatText
// writes exactly its text and a NUL, within kFloatTextMax + 1 bytes.
class FloatCheck {
public:
    void operator()(float value)
    {
        ++checked_;
        char library[64];
        snprintf(library, sizeof library, "%f", static_cast<double>(value));
        char ours[kFloatTextMax + 1 + 8];
        memset(ours, '#', sizeof ours);
        size_t len = FloatText(ours, value);
        bool same = len <= kFloatTextMax && strcmp(ours, library) == 0 && len == strlen(ours);
        for (size_t i = len + 1; same && i < sizeof ours; ++i) same = ours[i] == '#';
        if (same) return;
        if (++mismatches_ <= 10) {
            char line[160];
            snprintf(line, sizeof line, "  bits %08x: library \"%s\", FloatText \"%.*s\" (length %zu)\n", BitsOf(value),
                     library, static_cast<int>(len < kFloatTextMax ? len : kFloatTextMax), ours, len);
            first_ += line;
        }
    }

    // Each value and its two float neighbours.
    void WithNeighbours(float value)
    {
        (*this)(value);
        (*this)(nextafterf(value, -INFINITY));
        (*this)(nextafterf(value, INFINITY));
    }

    void Expect(const char *set, uint64_t minimum) const
    {
        EXPECT_EQ(mismatches_, 0u) << set << ": " << mismatches_ << " of " << checked_ << " values differ:\n" << first_;
        EXPECT_GE(checked_, minimum) << set;
        printf("%s: %llu values, each the C library's text\n", set, static_cast<unsigned long long>(checked_));
    }

private:
    uint64_t checked_ = 0;
    uint64_t mismatches_ = 0;
    std::string first_;
};

TEST(FloatText, WorkedValues)
{
    const struct {
        uint32_t bits;
        const char *want;
    } rows[] = {
        {BitsOf(0.0f), "0.000000"},
        {BitsOf(-0.0f), "-0.000000"},
        {BitsOf(90.0f), "90.000000"},
        {BitsOf(359.998993f), "359.998993"},
        {BitsOf(12.345f), "12.345000"},
        {BitsOf(-33.456001f), "-33.456001"},
        {BitsOf(0.0078125f), "0.007812"},   // a tie: the even last digit, down
        {BitsOf(0.0234375f), "0.023438"},   // a tie: the even last digit, up
        {BitsOf(0.99999994f), "1.000000"},  // rounding carries into the whole part
        {BitsOf(-1e-7f), "-0.000000"},      // the sign of a value that rounds to zero stays
        {BitsOf(9.5367431640625e-07f), "0.000001"},
        {BitsOf(16777216.0f), "16777216.000000"},
        {BitsOf(FLT_MAX), "340282346638528859811704183484516925440.000000"},
        {BitsOf(-FLT_MAX), "-340282346638528859811704183484516925440.000000"},
        {0x00000001, "0.000000"},  // the smallest subnormal
        {0x80000001, "-0.000000"},
        {0x7f800000, "inf"},
        {0xff800000, "-inf"},
        {0x7fc00000, "nan"},
        {0xffc00000, "-nan"},
        {0x7f800001, "nan"}, // a signalling NaN's payload does not show
    };
    FloatCheck check;
    for (const auto &row : rows) {
        char text[kFloatTextMax + 1];
        EXPECT_EQ(FloatText(text, FromBits(row.bits)), strlen(row.want)) << row.want;
        EXPECT_STREQ(text, row.want) << "bits " << std::hex << row.bits;
        check(FromBits(row.bits));
    }
    check.Expect("worked values", std::size(rows));
}

// Every angle "pan" stores and every tilt "tilt" sends for a whole number
// of millidegrees: pan -360000..360000 (a turn added where the text starts
// with '-'), tilt -90000..0, each with both neighbours.
TEST(FloatText, EveryHandlerAngleAndItsNeighbours)
{
    FloatCheck pan, tilt;
    char text[16];
    for (int32_t milli = -360000; milli <= 360000; ++milli) {
        snprintf(text, sizeof text, "%d", static_cast<int>(milli));
        pan.WithNeighbours(AbsolutePanDegrees(text));
    }
    for (int32_t milli = -90000; milli <= 0; ++milli) {
        snprintf(text, sizeof text, "%d", static_cast<int>(milli));
        tilt.WithNeighbours(AbsoluteTiltDegrees(text));
    }
    pan.Expect("pan angles", 3 * 720001);
    tilt.Expect("tilt angles", 3 * 90001);
}

// Every exponent: each power of two, both signs, with its neighbours, and
// the largest mantissa of each; the zeros, infinities and NaNs.
TEST(FloatText, EveryExponentAndTheSpecialValues)
{
    FloatCheck check;
    for (uint32_t sign : {0u, 0x80000000u}) {
        for (uint32_t biased = 0; biased < 255; ++biased) {
            check.WithNeighbours(FromBits(sign | biased << 23));
            check(FromBits(sign | biased << 23 | 0x7fffff));
        }
        for (uint32_t special : {0x7f800000u, 0x7f800001u, 0x7fc00000u, 0x7fffffffu, 0x7fa00000u})
            check(FromBits(sign | special));
    }
    check.Expect("powers of two, their neighbours, special values", 2 * 255 * 4);
}

// A fixed-seed sample of all bit patterns (splitmix64), so that a failure
// names the same values again.
TEST(FloatText, RandomSampleOfAllFloats)
{
    uint64_t state = 0x5eed0f10a7c0ffeeULL;
    FloatCheck check;
    for (uint64_t i = 0; i < kRandomFloats; ++i) {
        uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        z ^= z >> 31;
        check(FromBits(static_cast<uint32_t>(z >> 32)));
    }
    check.Expect("random bit patterns", kRandomFloats);
}

TEST(IntText, MatchesPrintf)
{
    const int32_t rows[] = {0, 1, -1, 9, 10, -10, 90010, -11000, 99999, 100000, INT32_MAX, INT32_MIN, INT32_MIN + 1};
    auto check = [](int32_t value) {
        char library[16], ours[kIntTextMax + 1];
        snprintf(library, sizeof library, "%d", static_cast<int>(value));
        size_t len = IntText(ours, value);
        ASSERT_LE(len, kIntTextMax);
        EXPECT_EQ(std::string(ours, len), library);
    };
    for (int32_t value : rows) check(value);
    for (int64_t value = INT32_MIN; value <= INT32_MAX; value += 65537) check(static_cast<int32_t>(value));
}

} // namespace
