// The refreshCameraInfo a camera build uses when the lens library has none:
// all it can do with attachCameraInfo is map a record that was missing.
#include "platform/camera_info.h"

#include <gtest/gtest.h>

CameraInfo *g_CameraInfo = nullptr;

namespace {

CameraInfo g_record;
bool g_recordExists = false;
int g_attaches = 0;

} // namespace

int attachCameraInfo(void)
{
    ++g_attaches;
    if (g_recordExists) g_CameraInfo = &g_record;
    return g_CameraInfo != nullptr ? 0 : -1;
}

TEST(CameraInfoRefreshWithoutLibrarySupport, MapsAMissingRecordAndLeavesAMappedOneAlone)
{
    EXPECT_EQ(refreshCameraInfo(), -1) << "no record yet";
    EXPECT_EQ(g_attaches, 1);
    g_recordExists = true;
    EXPECT_EQ(refreshCameraInfo(), 0) << "the camera's processes started";
    EXPECT_EQ(g_CameraInfo, &g_record);
    EXPECT_EQ(refreshCameraInfo(), 0);
    EXPECT_EQ(g_attaches, 2) << "a mapped record is not attached again (the library's own attach might map it twice)";
}
