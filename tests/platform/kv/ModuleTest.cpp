/*
 * Tests the one-to-one tie between a module and its handle, from internalInit to internalTerm.
 * Registrations are kept in a list shared by all modules, so each step checks both the module's
 * own answer and that list.
 */
#include "kv/Module.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

bool isRegistered(void* instance) {
    const auto all = Kv_1_1::Module::registeredInstances();
    return std::find(all.begin(), all.end(), instance) != all.end();
}

TEST(Module, RegistersUnderItsHandleUntilTerm) {
    // The addresses of two locals serve as distinct, non-null handles.
    int a = 0;
    int b = 0;
    Kv_1_1::Module first;
    Kv_1_1::Module second;
    EXPECT_TRUE(first.internalInit(&a));
    EXPECT_EQ(first.instance(), &a);
    EXPECT_TRUE(isRegistered(&a));
    EXPECT_FALSE(second.internalInit(&a));  // one module per handle
    EXPECT_FALSE(first.internalInit(&b));   // and one handle per module
    EXPECT_TRUE(second.internalInit(&b));

    first.internalTerm();
    EXPECT_EQ(first.instance(), nullptr);
    EXPECT_FALSE(isRegistered(&a));
    EXPECT_TRUE(isRegistered(&b));
    first.internalTerm();  // nothing held: nothing happens
    EXPECT_TRUE(isRegistered(&b));
    second.internalTerm();
    EXPECT_FALSE(isRegistered(&b));
}

TEST(Module, RefusesNullHandlesAndRefusedRegistrations) {
    int a = 0;
    Kv_1_1::Module module;
    EXPECT_FALSE(module.internalInit(nullptr));
    // The switch is static and so applies to every module; it must be turned back before any later
    // registration can succeed.
    Kv_1_1::Module::setRefuseRegistration(true);
    EXPECT_FALSE(module.internalInit(&a));
    EXPECT_FALSE(isRegistered(&a));
    Kv_1_1::Module::setRefuseRegistration(false);
    // The two refused attempts left nothing behind: the same module and handle now register.
    EXPECT_TRUE(module.internalInit(&a));
    module.internalTerm();
}

}  // namespace
