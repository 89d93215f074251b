// The main-thread check holds in every build, the RelWithDebInfo ones with
// NDEBUG included: a guarded call from another thread ends the program with
// one line that says where, instead of touching the window from that thread.
#include "platform/main_thread.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

TEST(MainThreadDeathTest, AGuardedCallOffTheMainThreadAbortsWithOneLine)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            platform::main_thread_init();
            platform::require_main_thread("on the main thread");
            std::thread other([] { platform::require_main_thread("window_append_line"); });
            other.join();
        },
        "kavlune-ftpd: window_append_line called off the main thread\n");
}

} // namespace
