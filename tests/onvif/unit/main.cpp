// The ONVIF unit tests' main: a continuous move starts its timer as this
// program again, marked, which then is the timer and no test run.
#include <cstdlib>

#include <gtest/gtest.h>

#include "onvif/move_timer.h"
#include "onvif/settings.h"

extern char **environ;

int main(int argc, char **argv)
{
    KeepStartEnvironment(environ);
    if (getenv(kTimerMark) != nullptr) {
        ReadOnvifSettings();
        return RunMoveTimer();
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
