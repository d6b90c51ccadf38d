/*
 * Tests DispatchPair against a small table. A row with a key writes a debug line and then sets
 * that key; a row with a function calls it. Names match whole and without regard to case. g_calls
 * collects the function rows' calls, and g_platformRecord collects the platform's debug and conf
 * events.
 */
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "service/request.h"
#include "tests/support/recording_platform.h"

namespace {

std::vector<std::string> g_calls;

void RecordA(const char *value) { g_calls.push_back(std::string("a:") + value); }
void RecordB(const char *value) { g_calls.push_back(std::string("b:") + value); }

// A table with both kinds of row, and two rows of one name.
const SdkDefine kTable[] = {
    {"alpha", "", RecordA},
    {"brightness", "image.brightness", nullptr},
    {"alpha", "", RecordB},
};

class Dispatch : public testing::Test {
protected:
    void SetUp() override
    {
        // Both records start empty in every test, since each test expects only its own calls.
        ResetPlatform(nullptr);
        g_calls.clear();
    }
};

TEST_F(Dispatch, KeyRowWritesDebugLineThenSetsKey)
{
    DispatchPair(kTable, std::size(kTable), "Brightness", "42");
    const std::vector<std::string> want = {
        "debug ___________(image.brightness,42)___________ \r\n",
        "conf image.brightness=42",
    };
    EXPECT_EQ(g_platformRecord.events, want);
    EXPECT_TRUE(g_calls.empty());
}

TEST_F(Dispatch, KeyRowSkipsValueHoldingControlCharacter)
{
    // Each value holds a control byte (CR, LF, ESC, DEL or tab), so nothing is recorded, not even
    // the debug line.
    for (const char *value : {"1\r\nimage.contrast=9", "\x1b[2J", "a\x7f", "\t"})
        DispatchPair(kTable, std::size(kTable), "brightness", value);
    EXPECT_TRUE(g_platformRecord.events.empty());
    // Blanks, '-' and bytes above 0x7f pass, so UTF-8 text reaches the key unchanged.
    DispatchPair(kTable, std::size(kTable), "brightness", "caf\xc3\xa9 -1");
    EXPECT_EQ(g_platformRecord.confCalls, (std::vector<ConfCall>{{"image.brightness", "caf\xc3\xa9 -1"}}));
}

TEST_F(Dispatch, EveryMatchingRowRunsInTableOrder)
{
    // The name matches both "alpha" rows, so both functions run, first to last.
    DispatchPair(kTable, std::size(kTable), "ALPHA", "1");
    EXPECT_EQ(g_calls, (std::vector<std::string>{"a:1", "b:1"}));
}

TEST_F(Dispatch, NamesMatchWholeAndIgnoringCaseOnly)
{
    // A trailing blank, a prefix, a longer name and the empty name each miss every row.
    const char *ignored[] = {"alpha ", "alph", "alphas", "", "_Q_CONTENTTYPE"};
    for (const char *name : ignored) DispatchPair(kTable, std::size(kTable), name, "1");
    EXPECT_TRUE(g_calls.empty());
    EXPECT_TRUE(g_platformRecord.events.empty());
}

TEST_F(Dispatch, ContentTypeMarkerIsSkippedOnlyInItsExactCase)
{
    const SdkDefine table[] = {{"_q_contenttype", "", RecordA}};
    // The upper-case marker is skipped even though the lower-case row would match it ignoring
    // case.
    DispatchPair(table, std::size(table), "_Q_CONTENTTYPE", "x");
    DispatchPair(table, std::size(table), "_q_contenttype", "y");
    EXPECT_EQ(g_calls, (std::vector<std::string>{"a:y"}));
}

} // namespace
