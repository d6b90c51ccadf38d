// refreshCameraInfo for a camera whose lens-information library has none:
// all its library offers is attachCameraInfo, so a record that was missing
// is mapped once it exists, but one the camera replaced while it was mapped
// cannot be told from the live one.
#include "platform/camera_info.h"

int refreshCameraInfo(void)
{
    if (g_CameraInfo == nullptr) attachCameraInfo();
    return g_CameraInfo != nullptr ? 0 : -1;
}
