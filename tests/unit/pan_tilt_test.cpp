/*
 * Tests the pan and tilt handlers through the recording platform. An absolute pan only stores
 * degrees in caPan; an absolute tilt sends that pan with its own degrees as
 * pt.action.move.absolute. Relative moves keep the pan text in caPanBy for the next tilt's
 * pt.click_on_center.
 */
#include "service/pan_tilt.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>

#include "tests/support/recording_platform.h"

namespace {

struct TextRow {
    const char *value;
    const char *want;
};

class PanTilt : public testing::Test {
protected:
    void SetUp() override
    {
        ResetPlatform(nullptr);
        // caPan and caPanBy keep their text between handler calls, so each test starts them empty.
        memset(caPan, 0, sizeof caPan);
        memset(caPanBy, 0, sizeof caPanBy);
    }
};

TEST_F(PanTilt, PanStoresDegreesInSinglePrecision)
{
    // Text starting with '-' gets a full turn added: -90000 is -90 + 360, giving 270, and -400000
    // gives -40. Other text is only divided, so 400000 stays 400, and unparsable text reads as 0.
    const TextRow rows[] = {
        {"90000", "90.000000"},   {"-90000", "270.000000"}, {"12345", "12.345000"},
        {"-0", "360.000000"},     {"0", "0.000000"},        {"400000", "400.000000"},
        {"-400000", "-40.000000"}, {"359999", "359.998993"}, {" -5000", "-5.000000"},
        {"1e40", "inf"},          {"-1e40", "-inf"},        {"nan", "nan"},
        {"-x", "360.000000"},     {"", "0.000000"},         {"90000abc", "90.000000"},
        // The turn is added in single precision too: in double these would
        // read 359.999000 and 0.001000.
        {"-1", "359.998993"},     {"-359999", "0.001007"},
    };
    for (const auto &row : rows) {
        HandleAbsolutePosition_Pan(row.value);
        EXPECT_STREQ(caPan, row.want) << "pan=" << row.value;
    }
    EXPECT_TRUE(g_platformRecord.confCalls.empty()) << "a pan alone moves nothing";
}

TEST_F(PanTilt, TiltSendsStoredPanAndTiltDegrees)
{
    // The tilt sent is 90 plus the degrees when negative: -45000 gives 45 and -123456 gives
    // -33.456001. Zero, positive or empty text sends 90.
    const TextRow rows[] = {
        {"-45000", "90.000000,45.000000"}, {"-123456", "90.000000,-33.456001"},
        {"-1000", "90.000000,89.000000"},  {"-90000", "90.000000,0.000000"},
        {"45000", "90.000000,90.000000"},  {"0", "90.000000,90.000000"},
        {"-0", "90.000000,90.000000"},     {"", "90.000000,90.000000"},
        {"-1e40", "90.000000,-inf"},
        {"-1", "90.000000,89.999001"}, // the +90 in single precision: 89.999000 in double
    };
    for (const auto &row : rows) {
        // Each row starts from an empty record and a stored pan of 90, so the one conf call is
        // this row's.
        ResetPlatform(nullptr);
        HandleAbsolutePosition_Pan("90000");
        HandleAbsolutePosition_Tilt(row.value);
        ASSERT_EQ(g_platformRecord.confCalls.size(), 1u) << "tilt=" << row.value;
        EXPECT_EQ(g_platformRecord.confCalls[0], (ConfCall{"pt.action.move.absolute", row.want}))
            << "tilt=" << row.value;
    }
}

TEST_F(PanTilt, TiltWithoutStoredPanStartsWithComma)
{
    HandleAbsolutePosition_Tilt("-45000");
    // With caPan empty, the pan part of the value is empty.
    EXPECT_EQ(g_platformRecord.confCalls.at(0).value, ",45.000000");
}

TEST_F(PanTilt, RelativeMovePassesTextThrough)
{
    HandleRelativePosition_Tilt("5");
    HandleRelativePosition_Pan("120");
    HandleRelativePosition_Tilt("-35");
    HandleRelativePosition_Tilt("abc 7");
    // The first tilt has no stored relative pan. A pan alone sends nothing, and each later tilt
    // pairs with the last pan text.
    const std::vector<ConfCall> want = {
        {"pt.click_on_center", ",5"}, {"pt.click_on_center", "120,-35"}, {"pt.click_on_center", "120,abc 7"}};
    EXPECT_EQ(g_platformRecord.confCalls, want);
    EXPECT_STREQ(caPanBy, "120") << "the relative pan is kept for the next tiltby";
}

TEST_F(PanTilt, RelativeValueWithControlCharacterIsSkipped)
{
    HandleRelativePosition_Pan("120");
    // Each value holds a byte below 0x20 or 0x7f, so the pan is not stored and the tilt is not
    // sent.
    for (const char *value : {"1\r\n", "\n5", "5\t", "\x01", "\x1f", "\x7f"}) {
        HandleRelativePosition_Pan(value);
        HandleRelativePosition_Tilt(value);
    }
    EXPECT_STREQ(caPanBy, "120") << "the stored relative pan stays";
    EXPECT_TRUE(g_platformRecord.confCalls.empty());
    HandleRelativePosition_Tilt("-35 \xc3\xa9~"); // blanks and bytes above 0x7f pass as before
    EXPECT_EQ(g_platformRecord.confCalls, (std::vector<ConfCall>{{"pt.click_on_center", "120,-35 \xc3\xa9~"}}));
}

TEST_F(PanTilt, RelativeMoveTooLongForItsTextIsNotSent)
{
    const std::string pan63(63, '1'), tilt63(63, '2'), tilt64(64, '2');
    HandleRelativePosition_Pan(pan63.c_str());
    HandleRelativePosition_Tilt(tilt63.c_str()); // 127 characters: fits
    // The pan, comma and tilt make 63 + 1 + 64 = 128 characters, which the handler refuses rather
    // than cuts.
    HandleRelativePosition_Tilt(tilt64.c_str()); // 128: refused, not cut
    ASSERT_EQ(g_platformRecord.confCalls.size(), 1u);
    EXPECT_EQ(g_platformRecord.confCalls[0].value, pan63 + "," + tilt63);
}

} // namespace
