/*
 * Checks that a class record enters the shared ClassRegistry from its own constructor, can be
 * found and used as a factory by name while it lives, and drops out of lookup once destroyed. The
 * records are local objects, so the ends of scopes drive the removal. A second record under a
 * taken name is refused and gets no statics calls, and lookups from several threads at once must
 * all succeed.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "kv/ClassRegistry.h"
#include "kv/Module.h"
#include "kv/SmartPtr.h"
#include "kv/UxClass.h"

namespace {

using Kv_1_1::ClassRegistry;
using Kv_1_1::String;

class Thing : public Kv_1_1::BaseNode {};

// A creatable class record that counts its statics calls.
class ThingCreator : public Kv_1_1::UxClass {
public:
    ThingCreator(const wchar_t* name, const Kv_1_1::Module& module)
        : Kv_1_1::UxClass(String(name), nullptr, module, Kv_1_1::ClassVersion(3)) {
        // The result is kept rather than asserted here, because a record whose name is already
        // taken must get false and still be a usable object.
        registered = ClassRegistry::add(this);
    }
    Kv_1_1::BaseNode* create() const override { return new Thing; }
    void initClassStatics() const override { ++inits; }
    void clearClassStatics() const override { ++clears; }

    bool registered = false;
    // The counters are mutable because the hooks are const and the tests declare their records
    // const.
    mutable std::atomic<int> inits{0};
    mutable std::atomic<int> clears{0};
};

TEST(ClassRegistry, CreatesByNameAndForgetsDestroyedRecords) {
    const Kv_1_1::Module module;
    {
        const ThingCreator creator(L"RegistryTest_Thing", module);
        EXPECT_TRUE(creator.registered);
        EXPECT_EQ(creator.getVersion(), 3);
        EXPECT_EQ(creator.getModule(), &module);
        EXPECT_EQ(ClassRegistry::find(String(L"RegistryTest_Thing")), &creator);
        Kv_1_1::SmartPtr<Kv_1_1::BaseNode> made(ClassRegistry::create(String(L"RegistryTest_Thing")));
        ASSERT_TRUE(made);
        EXPECT_NE(dynamic_cast<Thing*>(made.get()), nullptr);

        // The first record of a name holds.
        const ThingCreator second(L"RegistryTest_Thing", module);
        EXPECT_FALSE(second.registered);
        EXPECT_EQ(ClassRegistry::find(String(L"RegistryTest_Thing")), &creator);

        // Earlier init calls are allowed for by comparing with a value taken first, while the
        // clear count must be exactly one.
        const int before = creator.inits.load();
        ClassRegistry::initClassStatics();
        ClassRegistry::clearClassStatics();
        EXPECT_EQ(creator.inits.load(), before + 1);
        EXPECT_EQ(creator.clears.load(), 1);
        EXPECT_EQ(second.inits.load(), 0);
    }
    // Both records have left scope. The refused one went first, and neither destruction may leave
    // the name pointing at a dead record.
    EXPECT_EQ(ClassRegistry::find(String(L"RegistryTest_Thing")), nullptr);
    EXPECT_EQ(ClassRegistry::create(String(L"RegistryTest_Thing")), nullptr);
    EXPECT_EQ(ClassRegistry::create(String()), nullptr);
}

TEST(ClassRegistry, PlainRecordsCreateNothingAndConcurrentUseIsSafe) {
    const Kv_1_1::UxClass plain(L"RegistryTest_Plain", nullptr);
    EXPECT_FALSE(ClassRegistry::add(nullptr));
    EXPECT_EQ(plain.create(), nullptr);
    const Kv_1_1::Module module;
    std::vector<std::thread> threads;
    std::atomic<int> found{0};
    // Declared after the thread vector, so it is destroyed before it: the joins below must finish
    // first, or a thread could look up a record that is going away.
    const ThingCreator creator(L"RegistryTest_Shared", module);
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 100; ++i) {
                Kv_1_1::SmartPtr<Kv_1_1::BaseNode> made(ClassRegistry::create(String(L"RegistryTest_Shared")));
                if (made) ++found;
            }
        });
    for (auto& thread : threads) thread.join();
    // 8 threads times 100 creations; one failed lookup would leave the sum below 800.
    EXPECT_EQ(found.load(), 800);
}

}  // namespace
