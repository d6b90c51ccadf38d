// The tests' stand-ins for the platform: used as the real platform would
// refuse, they stop the test and say how; what they record is whole.
#include "tests/support/recording_platform.h"

#include <gtest/gtest.h>
#include <string>

#include "platform/olm_debug.h"
#include "service/zoom_command.h"

TEST(RecordingPlatformDeathTest, ZoomSendWithNoOpenQueueStopsTheTest)
{
    ResetPlatform(nullptr);
    CloseZoomQueue();
    EXPECT_DEATH(HandleAbsolutePosition_Zoom("10"), "misused: SendZoomMessage with no open zoom queue");
}

TEST(RecordingPlatformDeathTest, SecondQueueOpenStopsTheTest)
{
    ResetPlatform(nullptr);
    EXPECT_DEATH(OpenZoomQueue(), "misused: OpenZoomQueue while the queue is open");
}

TEST(RecordingPlatform, DebugLinesAreRecordedWhole)
{
    ResetPlatform(nullptr);
    const std::string key(127, 'k'), value(1000, 'v');
    olmdebug("(%s,%s)", key.c_str(), value.c_str());
    ASSERT_EQ(g_platformRecord.debugLines.size(), 1u);
    EXPECT_EQ(g_platformRecord.debugLines[0], "(" + key + "," + value + ")");
    EXPECT_EQ(g_platformRecord.events, std::vector<std::string>{"debug (" + key + "," + value + ")"});
}
