/*
 * Exercises typed attributes from value changes through text conversion to stream input and
 * output. A change may first be put to observers that can refuse it, then reaches modified
 * listeners and changed observers, while a pending cached update can hide the attribute's own
 * value until it is applied or dropped. Blocking, observing control and the pending flag live
 * outside the single attribute, so the fixture guards that state between tests. The typed stream
 * tests run the same write and read steps for six value types, with a nonzero sample for each.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "FrameworkSupport.h"
#include "ambula/foundation/Attr.h"
#include "ux/ModelFormat.h"

using Kv_1_1::SmartPtr;
using Kv_1_1::String;
using Ux::Attr;
using Ux::CustAttr;
using Vec3 = Kv_1_1::Vec3d<double>;

namespace {

// The tests flip static attribute flags and the thread's control count, so a guard member lives as
// long as each test.
class AttrTest : public ::testing::Test {
protected:
    ambula_test::FrameworkStateGuard state_;
};

// A to-change observer that records the value it was asked about.
class ProposalObserver : public ambula_test::RecordingObserver {
public:
    // The proposed value is available as a notify info on the subject during the question, so it
    // has to be read here, before the base class records the call and answers. If no such info is
    // found, proposed stays NaN, which compares unequal to every number and so fails the caller's
    // check.
    void toChangeNotify(Ux::Observer& subject, Ux::Observer* source) override {
        if (auto* info = subject.lookupNotifyInfo(Ux::NewValueInfo<double>::Class()))
            proposed = static_cast<Ux::NewValueInfo<double>*>(info)->newValue;
        RecordingObserver::toChangeNotify(subject, source);
    }
    double proposed = std::numeric_limits<double>::quiet_NaN();
};

// Sets up a pending cached update of attribute with the given cached value.
template <class T>
SmartPtr<Attr<T>> makePendingCachedUpdate(Attr<T>& attribute, const T& cachedValue) {
    // Two things make an update pending: the info attached to this attribute and the static flag
    // shared by all attributes. The cached attribute gets its value first, so that it is complete
    // once it can be found. The info holds its own reference, so a caller may discard the returned
    // handle, as the touch test does.
    SmartPtr<Attr<T>> cached(new Attr<T>);
    cached->setValue(cachedValue, nullptr, nullptr);
    attribute.addNotifyInfo(Kv_1_1::makeSmart<Ux::CachedAttributeInfo>(cached.get()));
    Ux::Attribute::setIsCachedAttributePending(true);
    return cached;
}

}  // namespace

// Blocking suppresses questions and notifications only together with observing control; either one
// alone changes nothing. In the combined case the value is still stored, even against a refusing
// observer. An equal value such as 2.0 over 2.0 still asks and tells the observers, but modified
// listeners hear nothing.
TEST_F(AttrTest, SetValueVetoesListenersAndNotificationTable) {
    struct Case {
        const char* name;
        double initial, proposed;
        // The flags are the row's setup: refuse makes the asking observer say no, and
        // askBitCleared stops it from being asked at all. The counts below belong to the asking
        // observer, the modified listener and the changed observer, in that order.
        bool noListenerBit, blocked, controlled, refuse, askBitCleared;
        double expectedValue;
        int asked, heard, told;
    };
    const Case cases[] = {
        // name                      init prop  0x4    block  ctrl   veto   noAsk   value asked heard told
        {"plain change", 1.0, 2.0, false, false, false, false, false, 2.0, 1, 1, 1},
        {"equal value", 2.0, 2.0, false, false, false, false, false, 2.0, 1, 0, 1},
        {"listener bit 0x4", 1.0, 2.0, true, false, false, false, false, 2.0, 1, 0, 1},
        {"blocked and controlled", 1.0, 2.0, false, true, true, false, false, 2.0, 0, 0, 0},
        {"blocked, not controlled", 1.0, 2.0, false, true, false, false, false, 2.0, 1, 1, 1},
        {"controlled, not blocked", 1.0, 2.0, false, false, true, false, false, 2.0, 1, 1, 1},
        {"vetoing observer", 1.0, 2.0, false, false, false, true, false, 1.0, 1, 0, 0},
        {"veto while blocked, ctrl", 1.0, 2.0, false, true, true, true, false, 2.0, 0, 0, 0},
        {"to-change asking cleared", 1.0, 2.0, false, false, false, true, true, 2.0, 0, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SmartPtr<Attr<double>> attribute(new Attr<double>);
        // The initial value is set before any observer or listener exists, so the counts cover
        // only the proposed change.
        attribute->setValue(c.initial, nullptr, nullptr);
        SmartPtr<ProposalObserver> asker(new ProposalObserver);
        SmartPtr<ambula_test::RecordingObserver> watcher(new ambula_test::RecordingObserver);
        asker->refuse = c.refuse;
        attribute->addToChangeObserver(asker.get());
        attribute->addChangedObserver(watcher.get());
        // Clearing the bit after registration leaves the observer attached but unasked, so its
        // refusal cannot stop the change from 1.0 to 2.0.
        if (c.askBitCleared) attribute->parEx()->flags &= ~Ux::ObserverParEx::ASK_TO_CHANGE;
        attribute->setFlag(Ux::Attribute::NO_MODIFIED_LISTENERS, c.noListenerBit);
        Ux::Attribute::setObservingBlocked(c.blocked);
        if (c.controlled) Ux::ThreadLocalStorage::the()->attachThread().observingControlCount = 1;
        ambula_test::CountingModifiedListener listener;

        attribute->setValue(c.proposed, nullptr, nullptr);

        EXPECT_EQ(attribute->value(), c.expectedValue);
        EXPECT_EQ(asker->asked, c.asked);
        // An observer that was not asked still holds NaN, so comparing it would fail in the
        // blocked and controlled rows.
        if (c.asked > 0) {
            EXPECT_EQ(asker->proposed, c.proposed);
        }
        EXPECT_EQ(listener.heard.size(), static_cast<std::size_t>(c.heard));
        EXPECT_EQ(watcher->told, c.told);
        EXPECT_EQ(attribute->notifyInfoCount(), 0u);  // no proposal or refusal left behind

        // Blocking is static and the control count belongs to the thread, so both must be undone
        // here or they would leak into the next row.
        Ux::Attribute::setObservingBlocked(false);
        Ux::ThreadLocalStorage::the()->detachThread();
    }
}

// While an update is pending, reads return the cached value in place of the attribute's own.
// Setting 2.0 without observing control therefore still reads as 5.0; setting 3.0 under control
// removes the info, clears the flag and makes the attribute's own value visible.
TEST_F(AttrTest, PendingCachedUpdateIsReadAndDroppedByAControlledChange) {
    SmartPtr<Attr<double>> attribute(new Attr<double>);
    attribute->setValue(1.0, nullptr, nullptr);
    const auto cached = makePendingCachedUpdate(*attribute, 5.0);
    EXPECT_EQ(attribute->value(), 5.0);
    EXPECT_EQ(attribute->toString(), String(L"5"));

    // Not under observing control: the pending update stays.
    attribute->setValue(2.0, nullptr, nullptr);
    EXPECT_TRUE(Ux::Attribute::isCachedAttributePending());
    EXPECT_EQ(attribute->value(), 5.0);

    Ux::ThreadLocalStorage::the()->attachThread().observingControlCount = 1;
    attribute->setValue(3.0, nullptr, nullptr);
    EXPECT_FALSE(Ux::Attribute::isCachedAttributePending());
    EXPECT_EQ(attribute->lookupNotifyInfo(Ux::CachedAttributeInfo::Class()), nullptr);
    EXPECT_EQ(attribute->value(), 3.0);
    // Only the local handle is left, so dropping the update also released the reference held by
    // the info.
    EXPECT_EQ(cached->refCount(), 1);
}

// In contrast to a controlled setValue, which discards the cached value, a controlled touch moves
// it into the attribute and tells the changed observers once.
TEST_F(AttrTest, ControlledTouchAppliesThePendingCachedValue) {
    SmartPtr<Attr<int>> attribute(new Attr<int>);
    SmartPtr<ambula_test::RecordingObserver> watcher(new ambula_test::RecordingObserver);
    attribute->addChangedObserver(watcher.get());
    makePendingCachedUpdate(*attribute, 7);
    Ux::ThreadLocalStorage::the()->attachThread().observingControlCount = 1;

    attribute->touch(nullptr, nullptr);
    EXPECT_FALSE(Ux::Attribute::isCachedAttributePending());
    EXPECT_EQ(attribute->value(), 7);  // now in its own holder
    EXPECT_EQ(watcher->told, 1);

    // The control count is still 1 here, so adding the block gives the combination that silences
    // observers.
    Ux::Attribute::setObservingBlocked(true);
    attribute->touch(nullptr, nullptr);
    EXPECT_EQ(watcher->told, 1);  // blocked: no notification
}

TEST_F(AttrTest, AssignValueAndAssignFromSkipVetoAndListeners) {
    SmartPtr<Attr<double>> attribute(new Attr<double>);
    SmartPtr<ambula_test::RecordingObserver> asker(new ambula_test::RecordingObserver);
    asker->refuse = true;
    attribute->addToChangeObserver(asker.get());
    ambula_test::CountingModifiedListener listener;

    // The refusing observer is still consulted, but its answer is ignored: 4.5 is stored and
    // modified listeners stay silent.
    attribute->assignValue(4.5, nullptr, nullptr);
    EXPECT_EQ(attribute->value(), 4.5);
    EXPECT_EQ(asker->asked, 1);  // asked, but not allowed to refuse
    EXPECT_TRUE(listener.heard.empty());

    makePendingCachedUpdate(*attribute, 9.0);
    // Assigning from text drops the pending update even though this test never sets the observing
    // control count, unlike setValue, which needs that count to do so.
    attribute->assignFrom(L"-2.25", nullptr, nullptr);
    EXPECT_FALSE(Ux::Attribute::isCachedAttributePending());
    EXPECT_EQ(attribute->value(), -2.25);
    attribute->assignFrom(L"junk", nullptr, nullptr);
    EXPECT_EQ(attribute->value(), -2.25);  // unparsable text leaves the value
    // Counts only this attribute, since the helper calls setValue on a separate cached attribute
    // and that change can reach the same listener.
    EXPECT_EQ(std::count(listener.heard.begin(), listener.heard.end(), attribute.get()), 0);
}

TEST_F(AttrTest, TextFormsOfEveryType) {
    // The attribute type is deduced from the argument, so each call below picks its own
    // instantiation; std::vector<double>{} is spelled out for that reason.
    auto text = [](auto value) {
        using T = decltype(value);
        SmartPtr<Attr<T>> attribute(new Attr<T>);
        attribute->assignValue(value, nullptr, nullptr);
        return attribute->toString().toUtf8();
    };
    EXPECT_EQ(text(0.25), "0.25");
    // All 17 significant digits must survive in the text form, whereas writing to a stream is
    // limited to eight.
    EXPECT_EQ(text(1.7453292519943296e-05), "1.7453292519943296e-05");
    EXPECT_EQ(text(-3), "-3");
    EXPECT_EQ(text(true), "true");
    EXPECT_EQ(text(String(L"two words")), "two words");
    // The blank after the closing brace is part of the text form, for an empty list as well.
    EXPECT_EQ(text(std::vector<double>{1.5, 2}), "{ 1.5 2 } ");
    EXPECT_EQ(text(std::vector<double>{}), "{ } ");
    EXPECT_EQ(text(Vec3{1, -2, 0.5}), "1 -2 0.5");
}

// Parsing a list keeps whatever was extracted before the first failure and does not report an
// error. In "{ 1.5, 2 }" the comma stops the second extraction, so the result is {1.5}. A missing
// opening brace is tolerated, and text after the closing brace is ignored.
TEST_F(AttrTest, VectorTextParseTable) {
    struct Case {
        const char* text;
        std::vector<double> expected;
    };
    const Case cases[] = {
        {"{ 1.5 2 } ", {1.5, 2}},
        {"{ 1.5 2 }", {1.5, 2}},
        {"  {1.5 2}", {1.5, 2}},
        {"{ } ", {}},
        {"", {}},
        {"{", {}},
        {"}", {}},
        {"{ -1e3 0.5", {-1000, 0.5}},  // running out of text ends the list
        {"{ 1.5, 2 }", {1.5}},         // stops at the first failed extraction
        {"{ 1.5 abc 2 }", {1.5}},
        {"{ x }", {}},
        {"1.5 2", {1.5, 2}},  // without the brace nothing is eaten
        {"{ 1 } trailing 5", {1}},
    };
    for (const Case& c : cases) {
        SmartPtr<Attr<std::vector<double>>> attribute(new Attr<std::vector<double>>);
        // Starts from a nonempty list, so an expected {} proves that the old contents were
        // replaced and not merely left alone.
        attribute->assignValue({9, 9}, nullptr, nullptr);
        attribute->assignFrom(c.text, nullptr, nullptr);
        EXPECT_EQ(attribute->value(), c.expected) << '"' << c.text << '"';
    }
}

// Copying between attributes of one value type transfers the value itself; between different types
// it goes through the text form and can lose information. The double 2.5 becomes the text "2.5",
// from which the int attribute takes 2. Equality never converts, so 2.5 and "2.5" are unequal.
TEST_F(AttrTest, CopyValueFromAndEqualityAcrossTypes) {
    SmartPtr<Attr<double>> d(new Attr<double>);
    d->assignValue(2.5, nullptr, nullptr);
    SmartPtr<CustAttr<double>> sameType(new CustAttr<double>);
    SmartPtr<Attr<String>> text(new Attr<String>);
    SmartPtr<Attr<int>> i(new Attr<int>);

    sameType->copyValueFrom(*d);
    EXPECT_EQ(sameType->value(), 2.5);
    EXPECT_TRUE(sameType->isEqual(*d));  // a custom attribute is of the class Attr<double>
    EXPECT_FALSE(sameType->isNotEqual(*d));

    text->copyValueFrom(*d);  // through the text form
    EXPECT_EQ(text->value(), String(L"2.5"));
    EXPECT_FALSE(text->isEqual(*d));  // another value type is never equal
    EXPECT_TRUE(text->isNotEqual(*d));

    i->copyValueFrom(*text);
    EXPECT_EQ(i->value(), 2);  // the int parse reads the leading integer

    SmartPtr<Attr<std::vector<double>>> v(new Attr<std::vector<double>>);
    v->assignValue({1, 2}, nullptr, nullptr);
    text->copyValueFrom(*v);
    EXPECT_EQ(text->value(), String(L"{ 1 2 } "));
    SmartPtr<Attr<std::vector<double>>> back(new Attr<std::vector<double>>);
    back->copyValueFrom(*text);
    // The list survives the detour through "{ 1 2 } ", trailing blank included.
    EXPECT_TRUE(back->isEqual(*v));
}

// A copy made with false as second argument stays a custom attribute, with value, flag and
// container location. With true it becomes a plain attribute, which has the value but cannot hold
// a location. An empty duplicate is plain as well, even with false, and starts at zero.
TEST_F(AttrTest, DuplicateCopiesOrStartsEmpty) {
    SmartPtr<Ux::AttrContainer> container(new Ux::AttrContainer);
    SmartPtr<CustAttr<int>> original(new CustAttr<int>);
    original->assignValue(12, nullptr, nullptr);
    original->setFlag(Ux::Attribute::FLAGGED, true);
    ASSERT_TRUE(container->addAttribute(original.get(), L"N"));
    EXPECT_EQ(original->getLocation(Ux::Attribute::NO_INDEX), container.get());

    SmartPtr<Attr<int>> copy(original->duplicate(Kv_1_1::BaseNode::CREATE_COPY, false));
    EXPECT_EQ(copy->value(), 12);
    EXPECT_TRUE(copy->testFlag(Ux::Attribute::FLAGGED));
    EXPECT_EQ(copy->getLocation(Ux::Attribute::NO_INDEX), container.get());  // a custom copy takes the location

    SmartPtr<Attr<int>> plain(original->duplicate(Kv_1_1::BaseNode::CREATE_COPY, true));
    EXPECT_EQ(plain->value(), 12);
    EXPECT_EQ(plain->getLocation(Ux::Attribute::NO_INDEX), nullptr);
    EXPECT_FALSE(plain->setLocation(container.get()));  // a plain attribute keeps none

    SmartPtr<Attr<int>> empty(original->duplicate(Kv_1_1::BaseNode::CREATE_EMPTY, false));
    EXPECT_EQ(empty->value(), 0);
    EXPECT_EQ(empty->getLocation(Ux::Attribute::NO_INDEX), nullptr);
    EXPECT_EQ(empty->getClassType(), Attr<int>::Class());
}

TEST_F(AttrTest, AttrValueOfANullHandleIsAConstZero) {
    // The const reference result keeps callers from writing through the zero that stands in for a
    // null handle. The operand is not evaluated, so only the type is tested here.
    static_assert(std::is_same_v<decltype(Ux::attrValue(SmartPtr<Attr<int>>())), const int&>);
    EXPECT_EQ(Ux::attrValue(SmartPtr<Attr<int>>()), 0);
    EXPECT_EQ(Ux::attrValue(SmartPtr<Attr<Vec3>>()), Vec3(0, 0, 0));

    SmartPtr<Attr<int>> attribute(new CustAttr<int>);
    attribute->assignValue(4, nullptr, nullptr);
    EXPECT_EQ(Ux::attrValue(attribute), 4);
    const auto cached = makePendingCachedUpdate(*attribute, 8);
    // Reads through the handle honour a pending update as value() does: 8 hides the attribute's
    // own 4.
    EXPECT_EQ(Ux::attrValue(attribute), 8);
}

// The lookup needs both name and value type to match and finds custom attributes by their value
// type. A null result therefore does not tell a missing name from a name stored with another type.
TEST_F(AttrTest, ContainerFindsAttributesByValueType) {
    SmartPtr<Ux::AttrContainer> container(new Ux::AttrContainer);
    container->addAttribute(new CustAttr<double>, L"D");
    container->addAttribute(new CustAttr<Vec3>, L"P");
    EXPECT_NE(container->findAttr<double>(L"D"), nullptr);
    EXPECT_EQ(container->findAttr<int>(L"D"), nullptr);
    EXPECT_NE(container->findAttr<Vec3>(L"P"), nullptr);
    EXPECT_EQ(container->findAttr<double>(L"missing"), nullptr);
}

TEST_F(AttrTest, SetAttrValueCreatesUpdatesAndLeavesOtherTypesAlone) {
    SmartPtr<Ux::AttrContainer> container(new Ux::AttrContainer);
    const std::vector<double> radii{0.0725, 0.1};
    EXPECT_TRUE(container->setAttrValue(L"SphereRadii", radii));
    auto* stored = container->findAttr<std::vector<double>>(L"SphereRadii");
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(stored->value(), radii);

    // The second call updates the existing attribute in place, so the pointer fetched earlier
    // stays valid and the count remains 1.
    EXPECT_TRUE(container->setAttrValue(L"SphereRadii", std::vector<double>{0.2}));
    EXPECT_EQ(stored->value(), std::vector<double>{0.2});
    EXPECT_EQ(container->dynamicAttributeCount(), 1u);

    container->addAttribute(new CustAttr<double>, L"Radius");
    // Created after the double attribute was added, so anything it hears can only come from the
    // refused call.
    ambula_test::CountingModifiedListener listener;
    EXPECT_FALSE(container->setAttrValue(L"Radius", radii));
    EXPECT_TRUE(listener.heard.empty());  // no attribute was built for the refused value
    // A default-constructed name is refused too. Neither refusal adds anything, so only
    // SphereRadii and Radius are counted below.
    EXPECT_FALSE(container->setAttrValue(String(), radii));
    EXPECT_EQ(container->dynamicAttributeCount(), 2u);
}

// --- Streams ---------------------------------------------------------------------------

namespace {

// Declared without a definition, so a type added to the list without its own sample fails to
// compile. Samples must differ from the type's zero value, since the tests use them to tell a
// restored zero from an untouched value, and must survive eight-digit output to compare equal.
template <class T>
struct Sample;
template <>
struct Sample<double> {
    static double value() { return -1.25; }
};
template <>
struct Sample<int> {
    static int value() { return 42; }
};
template <>
struct Sample<bool> {
    static bool value() { return true; }
};
template <>
struct Sample<String> {
    // Embedded quotes and blanks check that the text is delimited and escaped so that it reads
    // back as one value.
    static String value() { return String(L"a \"quoted\" text"); }
};
template <>
struct Sample<std::vector<double>> {
    static std::vector<double> value() { return {1.5, -2, 0.125}; }
};
template <>
struct Sample<Vec3> {
    static Vec3 value() { return {1, 2, -3.5}; }
};

template <class T>
class AttrStreamTest : public ::testing::Test {
protected:
    // The context is taken by value because writeTo needs a pointer to a modifiable one, while
    // callers pass temporaries and constants.
    static std::string write(const T& value, Ux::WriteContext context) {
        SmartPtr<Attr<T>> attribute(new Attr<T>);
        attribute->assignValue(value, nullptr, nullptr);
        std::ostringstream out;
        EXPECT_EQ(attribute->writeTo(out, &context), 0);
        return out.str();
    }
    // Reads text into an attribute that holds the sample value.
    static T read(const std::string& text, int expectedStatus = 0) {
        SmartPtr<Attr<T>> attribute(new Attr<T>);
        // With a nonzero start value, a zero result must have been produced by the read itself.
        attribute->assignValue(Sample<T>::value(), nullptr, nullptr);
        std::istringstream in(text);
        Ux::ReadContext context;
        EXPECT_EQ(attribute->readFrom(in, &context), expectedStatus) << text;
        return attribute->value();
    }
};

using AttrTypes = ::testing::Types<double, int, bool, String, std::vector<double>, Vec3>;
TYPED_TEST_SUITE(AttrStreamTest, AttrTypes);

}  // namespace

TYPED_TEST(AttrStreamTest, ValueRoundTrip) {
    const std::string text = this->write(Sample<TypeParam>::value(), Ux::WriteContext());
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(text.rfind("value ", 0), 0u) << text;
    SmartPtr<Attr<TypeParam>> back(new Attr<TypeParam>);
    std::istringstream in(text);
    Ux::ReadContext context;
    EXPECT_EQ(back->readFrom(in, &context), 0);
    EXPECT_EQ(back->value(), Sample<TypeParam>::value());
}

// Leaving out zero is lossless only because a reader resets the value when the record has no value
// item. The second half passes true to the context, which makes the writer emit the zero
// explicitly; both forms must read back alike.
TYPED_TEST(AttrStreamTest, ZeroValueIsLeftOutAndRestoredAsZero) {
    const TypeParam zero = Ux::attrValue(SmartPtr<Attr<TypeParam>>());
    const std::string text = this->write(zero, Ux::WriteContext());
    EXPECT_EQ(text, "");
    EXPECT_EQ(this->read(text), zero);  // no value item: the zero value

    const std::string withDefaults = this->write(zero, Ux::WriteContext(Ux::ModelFormat::KEYWORD_TEXT, true));
    EXPECT_EQ(withDefaults.rfind("value ", 0), 0u);
    EXPECT_EQ(this->read(withDefaults), zero);
}

TYPED_TEST(AttrStreamTest, BareFormatWritesTheValueAlone) {
    const TypeParam zero = Ux::attrValue(SmartPtr<Attr<TypeParam>>());
    const Ux::WriteContext bare(Ux::ModelFormat::BARE_VALUE);
    std::ostringstream expectedZero;
    // Matches the eight digits that attributes write with, so the expected text is formatted under
    // the same precision.
    expectedZero.precision(8);
    Ux::DataOutFormat<TypeParam>::write(expectedZero, zero);
    EXPECT_EQ(this->write(zero, bare), expectedZero.str());

    const std::string text = this->write(Sample<TypeParam>::value(), bare);
    SmartPtr<Attr<TypeParam>> back(new Attr<TypeParam>);
    std::istringstream in(text);
    Ux::ReadContext context;
    // Bare output has no "value" keyword, so it must be read with readValueFrom and not with the
    // record reader.
    EXPECT_EQ(back->readValueFrom(in, &context), 0);
    EXPECT_EQ(back->value(), Sample<TypeParam>::value());
}

TEST_F(AttrTest, DoublesAreWrittenWithEightSignificantDigits) {
    SmartPtr<Attr<double>> attribute(new Attr<double>);
    attribute->assignValue(1.0 / 3.0, nullptr, nullptr);
    std::ostringstream out;
    Ux::WriteContext context;
    EXPECT_EQ(attribute->writeTo(out, &context), 0);
    EXPECT_EQ(out.str(), "value 0.33333333\n");
    EXPECT_EQ(out.precision(), 6);  // the stream's own precision is restored
}

// An absent value item means zero, but a malformed or truncated one leaves the old value and
// returns an error at once. An unknown item is different: its status is remembered while reading
// goes on, so "colour red" before the value still yields 2.5.
TEST_F(AttrTest, ReadFromStatusTable) {
    struct Case {
        const char* text;
        int status;
        double value;  // the attribute holds 7 before reading
    };
    const Case cases[] = {
        {"value 2.5\n", 0, 2.5},
        {"flags 8\n", 0, 0.0},                 // no value item: zero
        {"colour red\nvalue 2.5\n", 23, 2.5},  // unknown item skipped, status kept
        {"value 2.5\ncolour red\n", 23, 2.5},
        {"value 2.5\nflags x\n", 19, 2.5},    // malformed item: at once, value kept
        {"value abc\n", 19, 7.0},             // malformed value: an error
        {"value\n", 19, 7.0},                 // truncated
        {"value 2.5\n}\nvalue 9\n", 0, 2.5},  // end of block ends the record
        {"}\n", 0, 0.0},
        {"", 0, 0.0},
    };
    for (const Case& c : cases) {
        SmartPtr<Attr<double>> attribute(new Attr<double>);
        // Starting at 7 separates the outcomes: 7 means the value was not touched, 0 that it was
        // reset for lack of a value item.
        attribute->assignValue(7.0, nullptr, nullptr);
        std::istringstream in(c.text);
        Ux::ReadContext context;
        EXPECT_EQ(attribute->readFrom(in, &context), c.status) << c.text;
        EXPECT_EQ(attribute->value(), c.value) << c.text;
    }
}

// The closing brace belongs to the enclosing block, so the attribute must leave that keyword for
// the next reader. Asking the same context for the stream's format shows it is still waiting
// there, and "next" has not been taken in its place.
TEST_F(AttrTest, EndOfBlockIsHandedBackAndFlagsAreRead) {
    std::istringstream in("value 4\nflags 8\n}\nnext\n");
    Ux::ReadContext context;
    SmartPtr<Attr<int>> attribute(new Attr<int>);
    EXPECT_EQ(attribute->readFrom(in, &context), 0);
    EXPECT_EQ(attribute->value(), 4);
    EXPECT_TRUE(attribute->testFlag(Ux::Attribute::FLAGGED));
    Ux::ModelInFormat& format = context.format(in);
    EXPECT_TRUE(format.isKeywordPropagated());
    EXPECT_TRUE(Ux::ModelFormat::isEndOfBlock(format.keyword()));
}

// Both failures are reported through the returned status. Without a context nothing reaches the
// stream, and a stream that is already bad is reported as failed, not as a successful write.
TEST_F(AttrTest, WriteToWithoutContextOrOnAFailedStream) {
    SmartPtr<Attr<double>> attribute(new Attr<double>);
    attribute->assignValue(1.0, nullptr, nullptr);
    std::ostringstream out;
    EXPECT_EQ(attribute->writeTo(out, nullptr), Ux::IoStatus::NO_CONTEXT);
    EXPECT_EQ(out.str(), "");
    Ux::ReadContext* noRead = nullptr;
    std::istringstream in("value 1\n");
    EXPECT_EQ(attribute->readFrom(in, noRead), Ux::IoStatus::NO_CONTEXT);

    std::ostringstream failed;
    failed.setstate(std::ios::badbit);
    Ux::WriteContext context;
    EXPECT_EQ(attribute->writeTo(failed, &context), Ux::IoStatus::STREAM_FAILED);
}
