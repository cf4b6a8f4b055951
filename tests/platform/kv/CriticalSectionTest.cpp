/*
 * Pins down the lock's counting and exclusion through its scoped guard: entries by one thread
 * nest, other threads stay out until the last one is released, and a guard gives back its entry on
 * scope exit, also during an exception.
 */
#include <gtest/gtest.h>

#include <thread>

#include "kv/CriticalSection.h"

TEST(CriticalSection, IsReentrantAndCountsHeldEntries) {
    Kv_1_1::CriticalSection cs(4000);
    {
        Kv_1_1::CriticalSectionLock outer(cs);
        EXPECT_EQ(cs.lockCount(), 1);
        Kv_1_1::CriticalSectionLock inner(cs);
        EXPECT_EQ(cs.lockCount(), 2);
        inner.unlock();
        EXPECT_FALSE(inner.isHeld());
        EXPECT_EQ(cs.lockCount(), 1);
        inner.unlock();  // a second unlock releases nothing
        EXPECT_EQ(cs.lockCount(), 1);
    }
    EXPECT_EQ(cs.lockCount(), 0);
}

TEST(CriticalSection, ExcludesOtherThreadsWhileHeld) {
    Kv_1_1::CriticalSection cs;
    Kv_1_1::CriticalSectionLock lock(cs);
    // Starts as the opposite of the expected result, so a false can only come from tryEnter.
    bool entered = true;
    // The attempt needs a second thread: the section is reentrant, so the holding thread would get
    // in.
    std::thread other([&] {
        entered = cs.tryEnter();
        if (entered) cs.leave();
    });
    other.join();
    EXPECT_FALSE(entered);
    lock.unlock();
    std::thread again([&] {
        entered = cs.tryEnter();
        if (entered) cs.leave();
    });
    again.join();
    EXPECT_TRUE(entered);
}

TEST(CriticalSection, GuardIsReleasedByAnException) {
    Kv_1_1::CriticalSection cs;
    try {
        Kv_1_1::CriticalSectionLock lock(cs);
        throw 1;
    } catch (int) {
    }
    EXPECT_EQ(cs.lockCount(), 0);
}
