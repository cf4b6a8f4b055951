/*
 * Checks a lookup that works on ordered and hashed maps alike, returns the stored element by
 * reference and throws out_of_range for an absent key. The exception texts are compared exactly
 * and differ by map kind.
 */
#include <gtest/gtest.h>

#include "TestSupport.h"

#include <map>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include "ambula/foundation/CheckedLookup.h"

using Ux::Ambula::checkedAt;

TEST(CheckedLookup, FindsEntriesByReference) {
    std::map<long long, int> ordered{{1, 10}, {2, 20}};
    std::unordered_map<int, std::string> hashed{{3, "three"}};
    checkedAt(ordered, 2) = 21;  // an int key for a map keyed by long long
    checkedAt(hashed, 3) += "!";
    EXPECT_EQ(ordered.at(2), 21);
    EXPECT_EQ(hashed.at(3), "three!");

    const auto& constOrdered = ordered;
    const auto& constHashed = hashed;
    // Comparing addresses proves that the const overloads return the stored element and not a
    // copy.
    EXPECT_EQ(&checkedAt(constOrdered, 1), &ordered.at(1));
    EXPECT_EQ(&checkedAt(constHashed, 3), &hashed.at(3));
}

TEST(CheckedLookup, MissingKeysThrowTheHostsTexts) {
    std::map<int, int> ordered{{1, 10}};
    std::unordered_map<int, int> hashed{{1, 10}};
    const auto& constOrdered = ordered;
    const auto& constHashed = hashed;
    EXPECT_EQ(ambula_test::outOfRangeText([&] { checkedAt(ordered, 2); }), "invalid map<K, T> key");
    EXPECT_EQ(ambula_test::outOfRangeText([&] { checkedAt(constOrdered, 2); }), "invalid map<K, T> key");
    EXPECT_EQ(ambula_test::outOfRangeText([&] { checkedAt(hashed, 2); }), "invalid unordered_map<K, T> key");
    EXPECT_EQ(ambula_test::outOfRangeText([&] { checkedAt(constHashed, 2); }), "invalid unordered_map<K, T> key");
    // A failed lookup must not insert the key, as operator[] would.
    EXPECT_EQ(ordered.size(), 1u);
    EXPECT_EQ(hashed.size(), 1u);
}
