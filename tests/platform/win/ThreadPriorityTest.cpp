/*
 * Checks that a thread's priority is stored per thread, can be raised again after lowering, and
 * that unknown values and null handles are refused.
 */
#include "win/Thread.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

TEST(ThreadPriority, KeptPerThreadAndRestorable) {
    const HANDLE self = GetCurrentThread();
    EXPECT_EQ(GetThreadPriority(self), THREAD_PRIORITY_NORMAL);
    EXPECT_TRUE(SetThreadPriority(self, THREAD_PRIORITY_LOWEST));
    EXPECT_EQ(GetThreadPriority(self), THREAD_PRIORITY_LOWEST);
    // Not a priority used here, so a thread that failed to write it would be noticed.
    int other = 99;
    std::thread([&other] { other = GetThreadPriority(GetCurrentThread()); }).join();
    EXPECT_EQ(other, THREAD_PRIORITY_NORMAL);
    EXPECT_TRUE(SetThreadPriority(self, THREAD_PRIORITY_HIGHEST));  // raised again, unlike the OS's nice value
    EXPECT_EQ(GetThreadPriority(self), THREAD_PRIORITY_HIGHEST);
    EXPECT_FALSE(SetThreadPriority(self, 7));
    EXPECT_FALSE(SetThreadPriority(nullptr, 0));
    EXPECT_EQ(GetThreadPriority(nullptr), THREAD_PRIORITY_ERROR_RETURN);
    // Later tests may run on this same thread and expect normal priority.
    EXPECT_TRUE(SetThreadPriority(self, THREAD_PRIORITY_NORMAL));
}

}  // namespace
