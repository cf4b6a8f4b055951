/*
 * Tests a two-way table between numeric tokens and text keys, first with entries of its own and
 * then with the keywords of Ux::Attribute.
 */
#include <gtest/gtest.h>

#include "ux/Attribute.h"
#include "ux/KeyTable.h"

using Kv_1_1::String;
using Ux::KeyTable;

TEST(KeyTable, FirstEntryOfATokenOrKeyHolds) {
    KeyTable table;
    EXPECT_TRUE(table.addEntry(1, L"TolDist"));
    EXPECT_TRUE(table.addEntry(2, L"TolAngle"));
    EXPECT_FALSE(table.addEntry(1, L"Other"));    // token taken
    EXPECT_FALSE(table.addEntry(7, L"TolDist"));  // key taken
    EXPECT_FALSE(table.addEntry(8, String()));    // null key
    EXPECT_EQ(table.size(), 2u);

    EXPECT_EQ(table.keyToToken(L"TolDist"), 1u);
    EXPECT_EQ(table.tokenToKey(2), String("TolAngle"));
    // A refused entry must leave no trace in either direction: "Other" has no token, and token 7
    // below has no key.
    EXPECT_EQ(table.keyToToken(L"Other"), KeyTable::NO_TOKEN);
    EXPECT_EQ(table.keyToToken(String()), KeyTable::NO_TOKEN);
    // An unknown token yields a null string.
    EXPECT_EQ(table.tokenToKey(7).val(), nullptr);
}

TEST(KeyTable, AttributeKeywordsHaveTheValueKeywordAtToken3) {
    const KeyTable& keys = Ux::Attribute::keyTable();
    EXPECT_EQ(keys.keyToToken(L"value"), 3u);
    EXPECT_EQ(keys.keyToToken(L"flags"), 1u);
    EXPECT_EQ(keys.tokenToKey(Ux::Attribute::VALUE_TOKEN), String("value"));
}
