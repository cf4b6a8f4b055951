/*
 * Checks how values are turned into text and parsed back, and how items are walked and written on
 * a stream. One helper formats a value into a fresh string stream and the other parses a string,
 * so the tests can pin the exact text, feed it back in, and feed broken text. The last two tests
 * work on one stream directly; there the keyword reader and the value parser share the read
 * position, so keyword, value and advance() have to follow in that order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "ux/ModelFormat.h"

using Kv_1_1::String;
using Vec3 = Kv_1_1::Vec3d<double>;

namespace {

template <class T>
std::string written(const T& value, std::streamsize precision = 8) {
    std::ostringstream out;
    // Has to be set before the write, because it decides the digits: at the default of 8, 1.0 /
    // 3.0 comes out as 0.33333333.
    out.precision(precision);
    Ux::DataOutFormat<T>::write(out, value);
    return out.str();
}

template <class T>
bool readBack(const std::string& text, T& value) {
    std::istringstream in(text);
    return Ux::DataInFormat<T>::read(in, value);
}

}  // namespace

TEST(ModelFormat, ValuesAreWrittenInTheirDocumentedForm) {
    EXPECT_EQ(written(-42), "-42");
    EXPECT_EQ(written(0.25), "0.25");
    EXPECT_EQ(written(1.7453292519943296e-05), "1.7453293e-05");  // at the stream's precision
    EXPECT_EQ(written(true), "true");
    // The string holds two quotes, a backslash and a line feed. The text gains outer quotes, a
    // backslash before each inner quote and backslash, and the two characters \n in place of a
    // real line break.
    EXPECT_EQ(written(String(L"a \"b\"\\\n")), "\"a \\\"b\\\"\\\\\\n\"");
    EXPECT_EQ(written(std::vector<double>{1.5, 2}), "{ 1.5 2 }");
    EXPECT_EQ(written(std::vector<double>{}), "{ }");
    EXPECT_EQ(written(Vec3{1, -2, 0.5}), "1 -2 0.5");
}

TEST(ModelFormat, WrittenValuesReadBack) {
    int i = 0;
    ASSERT_TRUE(readBack(written(-42), i));
    EXPECT_EQ(i, -42);
    double d = 0;
    ASSERT_TRUE(readBack(written(-0.125), d));
    // -0.125 is exact in binary, so this comparison can't fail through rounding.
    EXPECT_EQ(d, -0.125);
    ASSERT_TRUE(readBack(written(std::numeric_limits<double>::infinity()), d));
    EXPECT_TRUE(std::isinf(d));
    // Starts as true so that only a real read of false passes.
    bool b = true;
    ASSERT_TRUE(readBack(written(false), b));
    EXPECT_FALSE(b);
    String s;
    const String text(L"Gr\u00FC\u00DFe \"quoted\" back\\slash\r\nline");
    ASSERT_TRUE(readBack(written(text), s));
    EXPECT_EQ(s, text);
    std::vector<double> v;
    ASSERT_TRUE(readBack(written(std::vector<double>{1.5, -2, 1e-300}), v));
    EXPECT_EQ(v, (std::vector<double>{1.5, -2, 1e-300}));
    Vec3 p;
    ASSERT_TRUE(readBack(written(Vec3{1, -2, 0.5}), p));
    EXPECT_EQ(p, (Vec3{1, -2, 0.5}));
}

TEST(ModelFormat, MalformedAndTruncatedValuesFailAndLeaveTheValue) {
    struct Case {
        const char* what;
        bool (*read)(const std::string&);
        const char* text;
    };
    // Each reader returns true if the text was accepted or the preset value changed, so a single
    // EXPECT_FALSE covers both rules. Without captures the lambdas convert to the function pointer
    // in Case.
    const auto readsDouble = [](const std::string& t) {
        double v = 7;
        const bool ok = readBack(t, v);
        return ok || v != 7;
    };
    const auto readsInt = [](const std::string& t) {
        int v = 7;
        const bool ok = readBack(t, v);
        return ok || v != 7;
    };
    const auto readsBool = [](const std::string& t) {
        bool v = true;
        const bool ok = readBack(t, v);
        return ok || !v;
    };
    const auto readsString = [](const std::string& t) {
        String v(L"keep");
        const bool ok = readBack(t, v);
        return ok || v != String(L"keep");
    };
    // In "{ 1.5 abc }" the first element is valid before the failure, yet the target must still
    // hold just its 7 and not a half-filled list.
    const auto readsVector = [](const std::string& t) {
        std::vector<double> v{7};
        const bool ok = readBack(t, v);
        return ok || v != std::vector<double>{7};
    };
    const auto readsVec3 = [](const std::string& t) {
        Vec3 v{7, 7, 7};
        const bool ok = readBack(t, v);
        return ok || v != Vec3{7, 7, 7};
    };
    const Case cases[] = {
        {"empty double", readsDouble, ""},
        {"trailing character", readsDouble, "1.5x"},
        {"leading plus", readsDouble, "+1"},
        {"comma", readsDouble, "1,5"},
        {"int with fraction", readsInt, "3.5"},
        {"int overflow", readsInt, "99999999999"},
        {"bool word", readsBool, "yes"},
        {"string without quotes", readsString, "plain"},
        {"unterminated string", readsString, "\"abc"},
        {"unknown escape", readsString, "\"a\\tb\""},
        {"vector without brace", readsVector, "1.5 2 }"},
        {"vector without end", readsVector, "{ 1.5 2"},
        {"vector with comma", readsVector, "{ 1.5, 2 }"},
        {"vector with word", readsVector, "{ 1.5 abc }"},
        {"vec3 short", readsVec3, "1 2"},
        {"vec3 word", readsVec3, "1 x 3"},
    };
    for (const auto& c : cases) EXPECT_FALSE(c.read(c.text)) << c.what;
}

TEST(ModelFormat, KeywordReaderWalksItemsAndEndsCleanly) {
    std::istringstream in("value 2.5\n  flags 8\n}\n");
    Ux::ReadContext context;
    Ux::ModelInFormat& format = context.format(in);
    EXPECT_EQ(&context.format(in), &format);  // one reader per stream

    EXPECT_EQ(format.keyword(), String(L"value"));
    EXPECT_EQ(format.keyword(), String(L"value"));  // stays current until advance
    double v = 0;
    // keyword() leaves the stream right behind the keyword, so the value can be read from the same
    // stream.
    ASSERT_TRUE(Ux::DataInFormat<double>::read(in, v));
    EXPECT_EQ(v, 2.5);
    format.advance();
    EXPECT_EQ(format.keyword(), String(L"flags"));
    int flags = 0;
    ASSERT_TRUE(Ux::DataInFormat<int>::read(in, flags));
    format.advance();
    EXPECT_TRUE(Ux::ModelFormat::isEndOfBlock(format.keyword()));
    // Only white space follows the closing brace, and an empty keyword marks that end.
    format.advance();
    EXPECT_TRUE(format.keyword().isEmpty());
    EXPECT_FALSE(in.fail());  // a clean end leaves the stream usable
}

TEST(ModelFormat, WriteScopeRestoresThePrecision) {
    std::ostringstream out;
    // Differs from the 8 used inside the scope, so the final check can tell a restored precision
    // from a leftover one.
    out.precision(3);
    const Ux::WriteContext context;
    {
        Ux::WriteScope scope(out, context);
        out.precision(8);
        scope.format().beginItem(L"value");
        out << 1.0 / 3.0;
        scope.format().endItem();
    }
    EXPECT_EQ(out.precision(), 3);
    EXPECT_EQ(out.str(), "value 0.33333333\n");
}
