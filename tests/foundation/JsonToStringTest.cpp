/*
 * Checks that a JSON value is appended to a string in compact form, with nothing after it, and
 * that the same string is returned for chaining.
 */
#include "ambula/foundation/JsonToString.h"

#include <gtest/gtest.h>

#include <json/json.h>

namespace {

TEST(JsonToString, AppendsTheCompactFormWithoutItsLineFeed) {
    Json::Value object;
    // Inserted before a on purpose: the output lists keys in sorted order.
    object["b"] = 2.5;
    object["a"] = "x";
    const struct {
        const char* name;
        Json::Value value;
        const wchar_t* expected;
    } cases[] = {
        {"number", Json::Value(1), L"1"},
        {"double", Json::Value(0.1), L"0.10000000000000001"},
        {"null", Json::Value(), L"null"},
        {"object", object, L"{\"a\":\"x\",\"b\":2.5}"},
        {"string with escapes", Json::Value("Car\"to\n\xc3\xbc"), L"\"Car\\\"to\\n\\u00fc\""},
    };
    for (const auto& c : cases) {
        Kv_1_1::String out;
        EXPECT_EQ(&Ux::Ambula::jsonToString(out, c.value), &out);
        EXPECT_EQ(out, Kv_1_1::String(c.expected)) << c.name << ": " << out;
    }
}

TEST(JsonToString, AppendsToWhatIsThere) {
    Kv_1_1::String message(L"Mapper not known: ");
    Ux::Ambula::jsonToString(message, Json::Value("Other"));
    // A JSON string keeps its quotes when appended, and the existing text stays in front.
    EXPECT_EQ(message, Kv_1_1::String(L"Mapper not known: \"Other\""));
}

}  // namespace
