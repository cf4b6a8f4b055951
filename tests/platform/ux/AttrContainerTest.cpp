/*
 * Exercises a container that finds attributes by token or by name. Static attributes have tokens
 * set by the class, while those added at run time are numbered from FIRST_DYNAMIC_TOKEN. The tests
 * follow a name through its token to the attribute, check which names and tokens are refused, and
 * watch the reference count and the back pointer that tie an attribute to its container.
 */
#include <gtest/gtest.h>

#include "TestAttribute.h"
#include "ux/AttrContainer.h"
#include "ux/Exceptions.h"

using Kv_1_1::SmartPtr;
using Kv_1_1::String;
using Ux::AttrContainer;
using ux_test::TestAttribute;

namespace {

// A container with statically declared attributes at tokens 1 and 2, named through its own
// table, and one child object reached through inqObserver.
class StaticContainer : public AttrContainer {
public:
    StaticContainer() : child_(new TestAttribute(9)), plainChild_(new Ux::Observer) {
        // The table's tokens have to match those given to placeAttribute below, since a lookup by
        // name goes through the token.
        names_.addEntry(1, L"TolDist");
        names_.addEntry(2, L"TolAngle");
        placeAttribute(1, new TestAttribute(1));
        placeAttribute(2, new TestAttribute(2));
    }
    // The class's own names are tried first. Without the fallback to the base, attributes added at
    // run time could not be found by name.
    unsigned getAttrToken(const String& name) const override {
        const unsigned token = names_.keyToToken(name);
        return token != NO_TOKEN ? token : AttrContainer::getAttrToken(name);
    }
    // Returns plain pointers; the members keep the ownership.
    Ux::Observer* inqObserver(const String& key) const override {
        if (key == String(L"child")) return child_.get();
        if (key == String(L"plainChild")) return plainChild_.get();
        return nullptr;
    }
    void placeOutOfRange() { placeAttribute(FIRST_DYNAMIC_TOKEN, new TestAttribute); }

private:
    Ux::KeyTable names_;
    SmartPtr<TestAttribute> child_;
    SmartPtr<Ux::Observer> plainChild_;
};

// The cast is unchecked, so it may be used only on a non-null attribute known to be a
// TestAttribute.
int valueOf(const Ux::Attribute* attribute) { return static_cast<const TestAttribute*>(attribute)->value; }

}  // namespace

TEST(AttrContainer, AddsRunTimeAttributesUnderFreeNamesOnly) {
    SmartPtr<AttrContainer> container(new AttrContainer);
    SmartPtr<TestAttribute> a(new TestAttribute(1));
    SmartPtr<TestAttribute> b(new TestAttribute(2));

    EXPECT_TRUE(container->addAttribute(a.get(), L"A"));
    EXPECT_FALSE(container->addAttribute(b.get(), L"A"));  // name taken
    EXPECT_FALSE(container->addAttribute(b.get(), String()));
    EXPECT_FALSE(container->addAttribute(nullptr, L"B"));
    EXPECT_TRUE(container->addAttribute(b.get(), L"B"));
    EXPECT_EQ(container->dynamicAttributeCount(), 2u);

    // Tokens follow the order of successful additions. The three refused calls in between used
    // none up, so B comes directly after A.
    EXPECT_EQ(container->getAttrToken(L"A"), AttrContainer::FIRST_DYNAMIC_TOKEN);
    EXPECT_EQ(container->getAttrToken(L"B"), AttrContainer::FIRST_DYNAMIC_TOKEN + 1);
    EXPECT_EQ(container->getAttrName(AttrContainer::FIRST_DYNAMIC_TOKEN + 1), String(L"B"));
    EXPECT_EQ(container->findAttribute(L"B"), b.get());
    EXPECT_EQ(container->findAttribute(L"C"), nullptr);
    EXPECT_EQ(a->location, container.get());
    // One reference is held by the local pointer and one by the container.
    EXPECT_EQ(a->refCount(), 2);
}

TEST(AttrContainer, TokensOutsideBothListsFindNothing) {
    SmartPtr<AttrContainer> container(new AttrContainer);
    container->addAttribute(new TestAttribute, L"A");
    // With one attribute added, FIRST_DYNAMIC_TOKEN is the sole valid token; the list probes both
    // of its neighbours and the extremes.
    for (unsigned token : {0u, 1u, AttrContainer::FIRST_DYNAMIC_TOKEN - 1, AttrContainer::FIRST_DYNAMIC_TOKEN + 1,
                           AttrContainer::NO_TOKEN})
        EXPECT_EQ(container->getAttribute(token), nullptr) << token;
}

TEST(AttrContainer, StaticAttributesComeFirstAndInqObserverAnswersOnlyWithAttributes) {
    SmartPtr<StaticContainer> container(new StaticContainer);
    EXPECT_EQ(valueOf(container->findAttribute(L"TolAngle")), 2);
    EXPECT_EQ(valueOf(container->getAttribute(1)), 1);
    EXPECT_EQ(container->getAttribute(0), nullptr);
    EXPECT_FALSE(container->addAttribute(new TestAttribute, L"TolDist"));  // a static name is taken too
    EXPECT_TRUE(container->addAttribute(new TestAttribute(3), L"Extra"));
    EXPECT_EQ(valueOf(container->findAttribute(L"Extra")), 3);

    // The plain lookup does not ask inqObserver; findAnyAttr does, and returns the child only if
    // it is an attribute.
    EXPECT_EQ(container->findAttribute(L"child"), nullptr);
    EXPECT_EQ(valueOf(container->findAnyAttr(L"child")), 9);
    EXPECT_EQ(container->findAnyAttr(L"plainChild"), nullptr);  // not an attribute
    EXPECT_THROW(container->placeOutOfRange(), Ux::InternalErrorException);
}

TEST(AttrContainer, AttributesThatOutliveTheContainerForgetIt) {
    SmartPtr<TestAttribute> kept(new TestAttribute);
    {
        SmartPtr<AttrContainer> container(new AttrContainer);
        container->addAttribute(kept.get(), L"A");
        EXPECT_EQ(kept->location, container.get());
    }
    // The back pointer owns nothing, so the container has to clear it when it goes. It also gives
    // up its reference, which leaves the local one.
    EXPECT_EQ(kept->location, nullptr);
    EXPECT_EQ(kept->refCount(), 1);
}
