/*
 * Exercises the behaviour that Ux::Attribute brings to TestAttribute: storage release, observer
 * notification, listener registration, and writing and reading the flags item. Two pieces of state
 * live outside the attribute objects: the data attached to the thread and the static set of
 * modified listeners. The fixture detaches the former after each test, while the listener test has
 * to undo its own registration. The stream tests run writeTo and readFrom through a context, where
 * the keyword is consumed before readFrom is called.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

#include "TestAttribute.h"
#include "ux/NotifyInfos.h"
#include "ux/ThreadData.h"

using Kv_1_1::SmartPtr;
using ux_test::TestAttribute;

namespace {

class AttributeTest : public ::testing::Test {
protected:
    // Tests run one after another on the same thread, so data left attached here would make the
    // null check at the start of the first test fail when it runs later.
    void TearDown() override { Ux::ThreadLocalStorage::the()->detachThread(); }
};

class CountingObserver : public Ux::Observer {
public:
    void changedNotify(Ux::Observer&, Ux::Observer*) override { ++told; }
    int told = 0;
};

class Listener : public Ux::ModifiedListener {
public:
    void attributeModified(Ux::Attribute&, Ux::Observer*, void*) override {}
};

}  // namespace

TEST_F(AttributeTest, ThreadsWithoutFrameworkDataHaveNone) {
    EXPECT_EQ(Ux::currentThreadData(), nullptr);
    // The call has to tolerate a thread that has no data.
    Ux::clearSuppressFree();  // allowed without data
    Ux::ThreadDataType& data = Ux::ThreadLocalStorage::the()->attachThread();
    EXPECT_EQ(Ux::currentThreadData(), &data);
    data.suppressFree = 1;
    Ux::clearSuppressFree();
    EXPECT_EQ(data.suppressFree, 0);
}

// Under AddressSanitizer a block freed despite the flag is reported at the memset.
TEST_F(AttributeTest, DeleteLeavesTheMemoryAloneWhileTheSuppressFreeFlagIsSet) {
    auto* attribute = new TestAttribute(5);
    // The address is kept because the block stays allocated after the delete expression and must
    // be released by hand.
    void* memory = attribute;
    // The flag has to be set before the delete, since the delete expression runs the destructor
    // and then asks operator delete for the storage.
    Ux::ThreadLocalStorage::the()->attachThread().suppressFree = 1;
    delete attribute;
    std::memset(memory, 0, sizeof(TestAttribute));
    // Clearing the flag comes first; otherwise the explicit operator delete would leave the block
    // allocated too.
    Ux::ThreadLocalStorage::the()->getData()->suppressFree = 0;
    Ux::Attribute::operator delete(memory);

    SmartPtr<TestAttribute> counted(new TestAttribute(1));
    counted.release();  // freed normally once the flag is clear
}

TEST_F(AttributeTest, TouchTellsTheChangedObserversAndEndsTheChange) {
    SmartPtr<TestAttribute> attribute(new TestAttribute);
    SmartPtr<CountingObserver> watcher(new CountingObserver);
    attribute->addChangedObserver(watcher.get());
    // Two infos of different classes show that touch() drops selectively: InfoFailed goes,
    // CachedAttributeInfo stays.
    attribute->addNotifyInfo(Kv_1_1::makeSmart<Ux::InfoFailed>());
    attribute->addNotifyInfo(Kv_1_1::makeSmart<Ux::CachedAttributeInfo>(nullptr));

    attribute->touch(nullptr, nullptr);
    EXPECT_EQ(watcher->told, 1);
    EXPECT_EQ(attribute->lookupNotifyInfo(Ux::InfoFailed::Class()), nullptr);
    EXPECT_NE(attribute->lookupNotifyInfo(Ux::CachedAttributeInfo::Class()), nullptr);
}

TEST_F(AttributeTest, ModifiedListenersAreCounted) {
    EXPECT_FALSE(Ux::Attribute::isAnyModifiedListenerExisting());
    Listener listener;
    Ux::Attribute::addModifiedListener(&listener);
    EXPECT_TRUE(Ux::Attribute::isAnyModifiedListenerExisting());
    // The listener is a local object, so it must be unregistered before the scope ends or the
    // static set would keep a dangling pointer.
    Ux::Attribute::removeModifiedListener(&listener);
    EXPECT_FALSE(Ux::Attribute::isAnyModifiedListenerExisting());
}

TEST_F(AttributeTest, FlagsItemIsWrittenWhenSetAndReadBack) {
    TestAttribute attribute;
    Ux::WriteContext keywordText;
    std::ostringstream none;
    // With no flag set the item is left out altogether, yet the call still reports success with 0.
    EXPECT_EQ(attribute.writeTo(none, &keywordText), 0);
    EXPECT_EQ(none.str(), "");

    attribute.setFlag(Ux::Attribute::FLAGGED, true);
    attribute.setFlag(Ux::Attribute::NO_MODIFIED_LISTENERS, true);
    std::ostringstream out;
    EXPECT_EQ(attribute.writeTo(out, &keywordText), 0);
    EXPECT_EQ(out.str(), "flags 12\n");

    // The bare format omits the flags item even though both flags are still set.
    Ux::WriteContext bare(Ux::ModelFormat::BARE_VALUE);
    std::ostringstream bareOut;
    EXPECT_EQ(attribute.writeTo(bareOut, &bare), 0);
    EXPECT_EQ(bareOut.str(), "");
    EXPECT_EQ(attribute.writeTo(bareOut, nullptr), Ux::IoStatus::NO_CONTEXT);

    std::istringstream in(out.str());
    Ux::ReadContext readContext;
    TestAttribute back;
    // The keyword "flags" must be consumed first, so that readFrom finds the number 12 next in the
    // stream.
    readContext.format(in).keyword();
    EXPECT_EQ(back.readFrom(in, &readContext), 0);
    EXPECT_EQ(back.flags(), 12);
}

TEST_F(AttributeTest, ItemReaderSkipsUnknownItemsAndRejectsMalformedFlags) {
    struct Case {
        const char* text;
        int status;
        // Null means that the position after the item is not checked.
        const char* nextKeyword;
    };
    // Among the malformed numbers, 70000 exceeds 65535, the largest value 16 bits can hold.
    const Case cases[] = {
        {"colour red green\nnext 1\n", Ux::IoStatus::UNKNOWN_ITEM, "next"},
        {"colour", Ux::IoStatus::UNKNOWN_ITEM, ""},
        {"flags x\n", Ux::IoStatus::BAD_VALUE, nullptr},
        {"flags 70000\n", Ux::IoStatus::BAD_VALUE, nullptr},
        {"flags -1\n", Ux::IoStatus::BAD_VALUE, nullptr},
        {"flags", Ux::IoStatus::BAD_VALUE, nullptr},
    };
    for (const auto& c : cases) {
        std::istringstream in(c.text);
        Ux::ReadContext context;
        Ux::ModelInFormat& format = context.format(in);
        format.keyword();
        TestAttribute attribute;
        EXPECT_EQ(attribute.readFrom(in, &context), c.status) << c.text;
        // A rejected value must not be stored even in part.
        EXPECT_EQ(attribute.flags(), 0) << c.text;
        if (c.nextKeyword) {
            format.advance();
            EXPECT_EQ(format.keyword(), Kv_1_1::String(c.nextKeyword)) << c.text;
        }
    }
}
