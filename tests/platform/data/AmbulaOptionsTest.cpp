/*
 * Checks that installing options swaps a shared slot and hands back the previous occupant, so that
 * putting the saved value back restores the starting state.
 */
#include <gtest/gtest.h>

#include "data/AmbulaOptions.h"

using Kv_1_1::SmartPtr;

TEST(AmbulaOptions, InstallReplacesAndReturnsThePreviousOptions) {
    SmartPtr<AmbulaOptions> first(new AmbulaOptions);
    SmartPtr<AmbulaOptions> second(new AmbulaOptions);
    ASSERT_TRUE(first->attributes());
    EXPECT_EQ(first->attributes()->dynamicAttributeCount(), 0u);

    const SmartPtr<AmbulaOptions> none = AmbulaOptions::install(first);
    EXPECT_EQ(AmbulaOptions::install(second), first);
    EXPECT_EQ(AmbulaOptions::install(none), second);
    // One reference each: the slot has let go of both.
    EXPECT_EQ(first->refCount(), 1);
    EXPECT_EQ(second->refCount(), 1);
    EXPECT_EQ(AmbulaOptions::lock.lockCount(), 0);
}
