// A setting of the host stand-ins (CAMERA_INFO_SHM, CAMERA_CONF_SOCKET) is
// taken whole with its NUL, or not at all: never cut, never without its NUL.
// A 16-byte buffer stands in for the real ones (a socket path, a name).
#include "platform/host_setting.h"

#include <gtest/gtest.h>
#include <cstdlib>
#include <cstring>
#include <string>

TEST(HostSetting, TakenWholeOrNotAtAll)
{
    constexpr size_t kSize = 16;
    const std::string fits(kSize - 1, 'a'), exactlyTheBuffer(kSize, 'b'), longer(kSize + 1, 'c');
    const struct {
        const char *what;
        const char *value; // null: unset
        const char *fallback;
        bool taken;
        std::string result; // what the buffer holds afterwards
    } rows[] = {
        {"unset: the fallback", nullptr, "/fallback", true, "/fallback"},
        {"empty: the fallback", "", "/fallback", true, "/fallback"},
        {"its own value", "/mine", "/fallback", true, "/mine"},
        {"one short of the buffer, with its NUL", fits.c_str(), "/fallback", true, fits},
        {"exactly as long as the buffer: no room for its NUL", exactlyTheBuffer.c_str(), "/fallback", false, "untouched"},
        {"longer than the buffer", longer.c_str(), "/fallback", false, "untouched"},
        {"a fallback as long as the buffer", nullptr, exactlyTheBuffer.c_str(), false, "untouched"},
    };
    for (const auto &row : rows) {
        if (row.value != nullptr)
            setenv("PTZ_TEST_SETTING", row.value, 1);
        else
            unsetenv("PTZ_TEST_SETTING");
        char out[kSize + 8];
        memset(out, 'x', sizeof out);
        strcpy(out, "untouched");
        EXPECT_EQ(ReadHostSetting("PTZ_TEST_SETTING", row.fallback, out, kSize), row.taken) << row.what;
        EXPECT_EQ(std::string(out), row.result) << row.what;
        EXPECT_EQ(out[kSize], 'x') << row.what << ": written past the buffer";
    }
    unsetenv("PTZ_TEST_SETTING");
}
