/*
 * Checks how a JSON tree of defaults is combined with the JSON text of a host option section, and
 * how later writes through member paths behave on the result. Each test that supplies host text
 * stores it with setSection before building a merger, because the constructor already reads and
 * merges the section. From then on a path write takes effect unless the host gave that member, and
 * get() exposes the combined tree. The remaining cases cover copying between paths, reading a
 * missing number and sections that are not JSON objects.
 */
#include "ambula/foundation/AmbulaOptionsJsonMerger.h"

#include <gtest/gtest.h>

#include <string>

#include "FrameworkSupport.h"
#include "TestSupport.h"

namespace {

using nlohmann::json;

// Sets the string option `section` to text (the first reader's default is what it keeps).
void setSection(const char* section, const char* text) {
    AmbulaOptions::getOption<Kv_1_1::String>(Kv_1_1::String(section), Kv_1_1::String(text));
}

// Mixes two levels of nesting with an array and plain scalars, so that a merge which replaced
// whole objects would visibly lose siblings such as a.b or a.c.e.
const json kDefaults = json::parse(R"({"a":{"b":1.5,"c":{"d":true,"e":"x"}},"f":[1,2],"g":7})");

struct MergeCase {
    const char* name;
    const char* section;  // the host's "D2" text
    const char* expected;
};

class MergerMerge : public ::testing::TestWithParam<MergeCase> {};

// Comparison is on parsed JSON, so member order and spacing in the expected text do not matter.
// For DeepMember, only a.c.d turns false while a.c.e and a.b survive, which shows that objects are
// merged recursively.
TEST_P(MergerMerge, MergesTheSectionMemberByMember) {
    const ambula_test::ScopedAmbulaOptions options;
    setSection("D2", GetParam().section);
    const AmbulaOptionsJsonMerger merger(Kv_1_1::String("D2"), kDefaults);
    EXPECT_EQ(merger.get(), json::parse(GetParam().expected));
}

// Objects merge only with objects: an array, a scalar or an object meeting a different kind
// replaces it whole, so f becomes [9] and not [9,2]. A host null counts as a value and is kept, as
// h.i shows.
INSTANTIATE_TEST_SUITE_P(
    Table, MergerMerge,
    ::testing::Values(
        MergeCase{"Empty", "", R"({"a":{"b":1.5,"c":{"d":true,"e":"x"}},"f":[1,2],"g":7})"},
        MergeCase{"DeepMember", R"({"a":{"c":{"d":false}}})",
                  R"({"a":{"b":1.5,"c":{"d":false,"e":"x"}},"f":[1,2],"g":7})"},
        MergeCase{"NewMembers", R"({"a":{"z":3},"h":{"i":null}})",
                  R"({"a":{"b":1.5,"c":{"d":true,"e":"x"},"z":3},"f":[1,2],"g":7,"h":{"i":null}})"},
        MergeCase{"ArraysAndObjectsReplaceScalars", R"({"f":[9],"g":{"k":1},"a":{"b":[0]}})",
                  R"({"a":{"b":[0],"c":{"d":true,"e":"x"}},"f":[9],"g":{"k":1}})"},
        MergeCase{"ScalarReplacesObject", R"({"a":{"c":5}})", R"({"a":{"b":1.5,"c":5},"f":[1,2],"g":7})"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AmbulaOptionsJsonMerger, WritesThroughPathsCreatingObjectsKeepingTypesAndTheHostWins) {
    const ambula_test::ScopedAmbulaOptions options;
    setSection("D2", R"({"a":{"b":0.25},"host":{"only":1}})");
    AmbulaOptionsJsonMerger merger(Kv_1_1::String("D2"), kDefaults);

    merger[{"a", "b"}] = 3.0;                  // given by the host: stays 0.25
    merger[{"a", "c", "d"}] = false;           // library's value
    merger[{"new", "deep", "int"}] = 12;       // created objects
    merger[{"new", "deep", "uint"}] = 4u;
    merger[{"new", "deep", "real"}] = 1.0;
    merger[{"new", "text"}] = "abc";
    merger[{"new", "string"}] = std::string("def");
    merger[{"new", "json"}] = json::array({1, 2});
    merger[{"host", "only"}] = 99;             // given by the host
    merger[{"host", "other"}] = 5;             // the host's object, but not this member

    const json& d = merger.get();
    EXPECT_EQ(d["a"]["b"], 0.25);
    EXPECT_EQ(d["a"]["c"]["d"], false);
    // The library reports is_number_integer for unsigned values too, so the extra unsigned check
    // on the next line is what proves that 12 stayed signed.
    EXPECT_TRUE(d["new"]["deep"]["int"].is_number_integer());
    EXPECT_FALSE(d["new"]["deep"]["int"].is_number_unsigned());
    EXPECT_EQ(d["new"]["deep"]["int"], 12);
    EXPECT_TRUE(d["new"]["deep"]["uint"].is_number_unsigned());
    EXPECT_TRUE(d["new"]["deep"]["real"].is_number_float());
    EXPECT_EQ(d["new"]["text"], "abc");
    EXPECT_EQ(d["new"]["string"], "def");
    EXPECT_EQ(d["new"]["json"], json::array({1, 2}));
    EXPECT_EQ(d["host"]["only"], 1);
    EXPECT_EQ(d["host"]["other"], 5);
    // The library's default object type sorts its keys, so this text is stable whatever order the
    // members were written in. It also pins 1.0 as a real, not as 1.
    EXPECT_EQ(d.dump(), R"({"a":{"b":0.25,"c":{"d":false,"e":"x"}},"f":[1,2],"g":7,"host":{"only":1,"other":5},)"
                        R"("new":{"deep":{"int":12,"real":1.0,"uint":4},"json":[1,2],"string":"def","text":"abc"}})");
}

TEST(AmbulaOptionsJsonMerger, CopiesAWrapperValueAtTheMomentOfTheCopy) {
    const ambula_test::ScopedAmbulaOptions options;
    AmbulaOptionsJsonMerger merger(Kv_1_1::String("D2"), kDefaults);
    // Both sides are path wrappers, so this assignment has to transfer the JSON value, not rebind
    // the wrapper. Had it kept a link to a.b, copy would read 8.0 after the next write instead of
    // 1.5.
    merger[{"copy"}] = merger[{"a", "b"}];
    merger[{"a", "b"}] = 8.0;
    EXPECT_EQ(merger.get()["copy"], 1.5);
    EXPECT_EQ(merger.get()["a"]["b"], 8.0);
    const double read = merger[{"a", "b"}];
    EXPECT_EQ(read, 8.0);
}

TEST(AmbulaOptionsJsonMerger, ReadingANumberWhereThereIsNoneFailsWithTheJsonLibrarysText) {
    const ambula_test::ScopedAmbulaOptions options;
    AmbulaOptionsJsonMerger merger(Kv_1_1::String("D3"), kDefaults);
    try {
        // Looking up the path creates "missing" as an object, but its member holds null, so the
        // failure comes from the conversion to double.
        const double value = merger[{"missing", "value"}];
        ADD_FAILURE() << value;
    } catch (const json::type_error& e) {
        EXPECT_NE(std::string(e.what()).find("type must be number, but is null"), std::string::npos) << e.what();
    }
    EXPECT_TRUE(merger.get()["missing"].is_object());  // the path's objects were made
}

TEST(AmbulaOptionsJsonMerger, ASectionThatIsNoJsonObjectIsAnInternalErrorNamingIt) {
    for (const char* text : {"[1,2]", "12", "{broken", "\"text\""}) {
        // A new scope for each text, because an option keeps the first default it is given and a
        // later text would otherwise not be seen.
        const ambula_test::ScopedAmbulaOptions options;
        setSection("D3", text);
        // The constructor alone must raise the error; no path is accessed.
        const Ux::InternalErrorException e =
            ambula_test::captureInternalError([] { AmbulaOptionsJsonMerger(Kv_1_1::String("D3"), kDefaults); });
        EXPECT_NE(ambula_test::utf8(e.getDesc()).find("D3"), std::string::npos) << text;
    }
}

}  // namespace
