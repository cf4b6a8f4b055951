/*
 * Checks the read-or-create behaviour of AmbulaOptions::getOption: the first read of a key stores
 * the caller's default as a dynamic attribute, and later reads of the same type return the stored
 * value whatever default they pass. Each test gets its own fixture, and the assertions look both
 * at the returned value and at the attribute container behind it. Typed tests repeat the basics
 * for double, int, bool and String. The others cover type clashes, the flag bit, cached updates,
 * competing threads, exceptions and named keys.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include "FrameworkSupport.h"
#include "ambula/foundation/Attr.h"
#include "ambula/foundation/OptionKeys.h"
#include "data/AmbulaOptions.h"

using Kv_1_1::SmartPtr;
using Kv_1_1::String;

namespace {

class OptionAccessTest : public ::testing::Test {
protected:
    // Declared before options_, so it is constructed first and destroyed last, and the options
    // live entirely inside the guarded state.
    ambula_test::FrameworkStateGuard state_;
    ambula_test::ScopedAmbulaOptions options_;
};

// Declared without a body, so a type added to OptionTypes without its own specialization fails to
// compile. The two values of a type must differ, or a test could not tell the stored default from
// the one passed later.
template <class T>
struct Defaults;
template <>
struct Defaults<double> {
    static double first() { return 0.5; }
    static double second() { return 7.25; }
};
template <>
struct Defaults<int> {
    static int first() { return 3; }
    static int second() { return -9; }
};
template <>
struct Defaults<bool> {
    static bool first() { return true; }
    static bool second() { return false; }
};
template <>
struct Defaults<String> {
    static String first() { return String(L"first reader"); }
    static String second() { return String(L"second"); }
};

template <class T>
class OptionGetterTest : public OptionAccessTest {};

using OptionTypes = ::testing::Types<double, int, bool, String>;
TYPED_TEST_SUITE(OptionGetterTest, OptionTypes);

// Throws out of the change notification, which makes getOption fail in the middle of creating an
// option.
class ThrowingListener : public Ux::ModifiedListener {
public:
    void attributeModified(Ux::Attribute&, Ux::Observer*, void*) override { throw std::runtime_error("listener"); }
};

}  // namespace

TYPED_TEST(OptionGetterTest, FirstReaderStoresItsDefaultForEveryLaterReader) {
    const TypeParam first = Defaults<TypeParam>::first();
    const TypeParam second = Defaults<TypeParam>::second();
    // The out parameter starts opposite to the expected result, here and in the second read, so a
    // call that leaves it untouched is caught. A creating call reports true even though the flag
    // argument is false.
    bool created = false;
    EXPECT_EQ(AmbulaOptions::getOption<TypeParam>(L"Key", first, false, &created), first);
    EXPECT_TRUE(created);

    bool flagged = true;
    EXPECT_EQ(AmbulaOptions::getOption<TypeParam>(L"Key", second, false, &flagged), first);
    EXPECT_FALSE(flagged);  // found: its bit 0x8, cleared by the creating call
    EXPECT_EQ(AmbulaOptions::getOption<TypeParam>(L"Key", second), first);

    // The fixture base depends on TypeParam, so its members are reached through this->.
    Ux::AttrContainer& attributes = this->options_.attributes();
    EXPECT_EQ(attributes.dynamicAttributeCount(), 1u);
    const auto* stored = attributes.findAttr<TypeParam>(L"Key");
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(stored->getClassType(), Ux::Attr<TypeParam>::Class());
    EXPECT_EQ(stored->getLocation(Ux::Attribute::NO_INDEX), &attributes);  // a custom attribute of the options
    EXPECT_EQ(stored->value(), first);
}

TYPED_TEST(OptionGetterTest, WithoutOptionsTheDefaultIsReturnedAndNothingStored) {
    // With no options installed there is nowhere to store a value. The second read must therefore
    // return its own default, not the one from the first read.
    const auto previous = AmbulaOptions::install(nullptr);
    EXPECT_EQ(AmbulaOptions::getOption<TypeParam>(L"Key", Defaults<TypeParam>::first()), Defaults<TypeParam>::first());
    EXPECT_EQ(AmbulaOptions::getOption<TypeParam>(L"Key", Defaults<TypeParam>::second()),
              Defaults<TypeParam>::second());
    // The fixture's options go back in before their attributes are counted.
    AmbulaOptions::install(previous);
    EXPECT_EQ(this->options_.attributes().dynamicAttributeCount(), 0u);
}

TEST_F(OptionAccessTest, AKeyStoredWithAnotherTypeGivesTheDefaultAndAddsNothing) {
    // Creates the key as a double, and the reads below ask for the same key with other types.
    EXPECT_EQ(AmbulaOptions::getOption<double>(L"Iterations", 2.5), 2.5);
    // No attribute is even built for the other types: nobody hears of a new value.
    ambula_test::CountingModifiedListener listener;
    // Repeated so that anything a mismatched read left behind would show in the next round.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(AmbulaOptions::getOption<int>(L"Iterations", 3), 3);
        EXPECT_EQ(AmbulaOptions::getOption<bool>(L"Iterations", true), true);
        EXPECT_EQ(AmbulaOptions::getOption<String>(L"Iterations", String(L"x")), String(L"x"));
    }
    EXPECT_TRUE(listener.heard.empty());
    EXPECT_EQ(options_.attributes().dynamicAttributeCount(), 1u);
    // The default 9.0 is ignored: the original double has survived the mismatched reads.
    EXPECT_EQ(AmbulaOptions::getOption<double>(L"Iterations", 9.0), 2.5);
}

TEST_F(OptionAccessTest, FlagIsStoredInBit0x8AndReported) {
    bool flagged = false;
    AmbulaOptions::getOption<int>(L"Marked", 1, true, &flagged);
    EXPECT_TRUE(flagged);
    // A creating call reports true whichever flag it is given, so the bit is also checked on the
    // attribute itself.
    EXPECT_TRUE(options_.attributes().findAttribute(L"Marked")->testFlag(Ux::Attribute::FLAGGED));
    // Reset so that the next true can only come from the stored bit. Passing false for an existing
    // option does not clear that bit.
    flagged = false;
    AmbulaOptions::getOption<int>(L"Marked", 1, false, &flagged);
    EXPECT_TRUE(flagged);
    AmbulaOptions::getOption<double>(L"Marked", 1.0, false, &flagged);  // another type: the stored bit too
    EXPECT_TRUE(flagged);
}

TEST_F(OptionAccessTest, EmptyStringDefaultIsStoredEmpty) {
    EXPECT_TRUE(AmbulaOptions::getOption<String>(L"Folder", String()).isEmpty());
    const auto* stored = options_.attributes().findAttr<String>(L"Folder");
    ASSERT_NE(stored, nullptr);
    EXPECT_TRUE(stored->value().isEmpty());
    // An empty text counts as a stored value, so the later default is not taken.
    EXPECT_TRUE(AmbulaOptions::getOption<String>(L"Folder", String(L"other")).isEmpty());
}

TEST_F(OptionAccessTest, StringOptionsShareTheStoredText) {
    AmbulaOptions::getOption<String>(L"Name", String(L"shared text"));
    // The empty default differs from the stored text, so a read that fell back to it would be
    // noticed.
    const String read = AmbulaOptions::getOption<String>(L"Name", String());
    EXPECT_EQ(read.val(), options_.attributes().findAttr<String>(L"Name")->value().val());
}

TEST_F(OptionAccessTest, APendingCachedUpdateIsWhatAReadReturns) {
    AmbulaOptions::getOption<double>(L"Weight", 1.0);
    auto* option = options_.attributes().findAttr<double>(L"Weight");
    SmartPtr<Ux::Attr<double>> cached(new Ux::Attr<double>);
    cached->setValue(4.0, nullptr, nullptr);
    // Attaches the cached attribute holding 4.0 to the option, whose own value remains 1.0.
    option->addNotifyInfo(Kv_1_1::makeSmart<Ux::CachedAttributeInfo>(cached.get()));

    EXPECT_EQ(AmbulaOptions::getOption<double>(L"Weight", 2.0), 1.0);  // not pending yet
    // This switch is static, not part of one option, so it is turned off again below.
    Ux::Attribute::setIsCachedAttributePending(true);
    EXPECT_EQ(AmbulaOptions::getOption<double>(L"Weight", 2.0), 4.0);
    Ux::Attribute::setIsCachedAttributePending(false);
    // Back to 1.0: reading the pending value did not write it into the option.
    EXPECT_EQ(AmbulaOptions::getOption<double>(L"Weight", 2.0), 1.0);
}

TEST_F(OptionAccessTest, ConcurrentFirstReadersAgreeAndLeaveOneOption) {
    constexpr int kThreads = 15;
    std::atomic<bool> go{false};
    std::vector<std::future<double>> results;
    for (int t = 0; t < kThreads; ++t) {
        // The async policy gives the readers threads of their own, where deferred tasks would run
        // one after another inside get(). Each waits for go so that they compete for the first
        // read.
        results.push_back(std::async(std::launch::async, [&go, t] {
            while (!go.load()) std::this_thread::yield();
            return AmbulaOptions::getOption<double>(L"Shared", 100.0 + t);
        }));
    }
    go.store(true);
    std::vector<double> values;
    for (auto& r : results) values.push_back(r.get());
    // The defaults run from 100.0 to 114.0. Whichever reader comes first decides the value, so the
    // test asks for agreement and not for a certain number.
    for (double v : values) EXPECT_EQ(v, values.front());
    EXPECT_EQ(options_.attributes().dynamicAttributeCount(), 1u);
    EXPECT_EQ(options_.attributes().findAttr<double>(L"Shared")->value(), values.front());
    EXPECT_EQ(AmbulaOptions::lock.lockCount(), 0);
}

TEST_F(OptionAccessTest, AnExceptionInsideAGetterReleasesTheLockAndStoresNothing) {
    ThrowingListener listener;
    Ux::Attribute::addModifiedListener(&listener);
    EXPECT_THROW(AmbulaOptions::getOption<double>(L"Thrown", 5.0), std::runtime_error);
    // Removed before the final read, which creates the option and would otherwise throw again.
    Ux::Attribute::removeModifiedListener(&listener);

    EXPECT_EQ(AmbulaOptions::lock.lockCount(), 0);
    EXPECT_EQ(options_.attributes().dynamicAttributeCount(), 0u);
    // Another thread can take the lock: it was left, not only counted down.
    EXPECT_TRUE(std::async(std::launch::async, [] {
                    // Asked from a second thread because a recursive lock would admit its owner
                    // even while still held.
                    const bool entered = AmbulaOptions::lock.tryEnter();
                    if (entered) AmbulaOptions::lock.leave();
                    return entered;
                }).get());
    // Getting 6.0 shows that the 5.0 of the failed call was not kept.
    EXPECT_EQ(AmbulaOptions::getOption<double>(L"Thrown", 6.0), 6.0);
}

TEST_F(OptionAccessTest, NamedKeysAreReadWithTheirTextsAndDefaults) {
    namespace Options = Ux::Ambula::Options;
    EXPECT_EQ(Ux::Ambula::readOption(Options::BundlerAbortRotChange), 1.7453292519943296e-05);
    EXPECT_EQ(Ux::Ambula::readOption(Options::ChunkBundler_FastBundling), false);
    EXPECT_EQ(Ux::Ambula::readOption(Options::ChunkBundler_LoopClosingIterations), 3);
    // The typed lookups show that each named read stored its option under the key's text and with
    // the key's type.
    EXPECT_NE(options_.attributes().findAttr<double>(L"BundlerAbortRotChange"), nullptr);
    EXPECT_NE(options_.attributes().findAttr<bool>(L"ChunkBundler_FastBundling"), nullptr);
    EXPECT_NE(options_.attributes().findAttr<int>(L"ChunkBundler_LoopClosingIterations"), nullptr);

    // A changed value wins over the default 3 that belongs to the key.
    options_.attributes().findAttr<int>(L"ChunkBundler_LoopClosingIterations")->setValue(5, nullptr, nullptr);
    EXPECT_EQ(Ux::Ambula::readOption(Options::ChunkBundler_LoopClosingIterations), 5);
}
