/*
 * Builds a small class tree by parent pointers and checks that ancestry is followed upwards only,
 * with a class counting as derived from itself. The observer record is checked for its transient
 * flag and its class.
 */
#include <gtest/gtest.h>

#include "kv/ObserverInfo.h"
#include "kv/UxClass.h"

using Kv_1_1::UxClass;

TEST(UxClass, DerivesFromItselfAndItsAncestorsOnly) {
    // Parents are declared first and so outlive their children, which point to them.
    const UxClass base(L"Base", nullptr);
    const UxClass middle(L"Middle", &base);
    const UxClass leaf(L"Leaf", &middle);
    const UxClass other(L"Other", &base);

    EXPECT_TRUE(leaf.isDerivedFrom(&leaf));
    EXPECT_TRUE(leaf.isDerivedFrom(&middle));
    EXPECT_TRUE(leaf.isDerivedFrom(&base));
    EXPECT_FALSE(middle.isDerivedFrom(&leaf));
    // A shared parent does not make two classes derive from one another.
    EXPECT_FALSE(leaf.isDerivedFrom(&other));
    EXPECT_FALSE(leaf.isDerivedFrom(nullptr));
    EXPECT_EQ(leaf.getName(), Kv_1_1::String("Leaf"));
    EXPECT_EQ(leaf.getParent(), &middle);
}

TEST(ObserverInfo, IsTransientAndReportsItsClass) {
    const Kv_1_1::ObserverInfo info;
    EXPECT_TRUE(info.isTransient());
    EXPECT_EQ(info.getClassType(), Kv_1_1::ObserverInfo::Class());
}
