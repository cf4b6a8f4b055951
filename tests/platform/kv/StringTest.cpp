/*
 * Covers the string type from storage to conversion: the null form of empty text, sharing between
 * copies, UTF-8 and ANSI encoding, appending values as text, and reading them back. Numbers go out
 * through the string's << and return through >> or a StringInStream. Failed reads must leave their
 * target untouched, and text that cannot be converted turns into a marker character.
 */
#include <gtest/gtest.h>

#include <limits>

#include "kv/String.h"

using Kv_1_1::String;
using Kv_1_1::StringInStream;

TEST(String, NullAndEmptyTextAreTheNullString) {
    // Empty text has no shared buffer at all, so val() is null, while c_str() still gives a
    // readable empty string.
    EXPECT_EQ(String(static_cast<const char*>(nullptr)).val(), nullptr);
    EXPECT_EQ(String("").val(), nullptr);
    EXPECT_TRUE(String::EMPTY.isEmpty());
    EXPECT_EQ(String(""), String::EMPTY);
    EXPECT_STREQ(String::EMPTY.c_str(), L"");
}

TEST(String, Utf8RoundTripIncludingWideCharacters) {
    // The literal is split before "e" because a hex escape takes in every hex digit that follows
    // it.
    const std::string text =
        "Gr\xC3\xBC\xC3\x9F"
        "e \xE2\x82\xAC \xF0\x9F\x98\x80";
    const String s = Kv_1_1::toKvString(text);
    // Nine wide characters: five letters, two spaces, the euro sign and the emoji, which counts as
    // one and so needs a 32-bit wchar_t.
    EXPECT_EQ(s.length(), 9u);
    EXPECT_EQ(s.c_str()[2], L'\u00FC');
    EXPECT_EQ(s.toUtf8(), text);
}

TEST(String, MalformedUtf8DecodesToReplacementCharacters) {
    // C3 opens a two-byte sequence but "b" cannot continue it. Only the lead byte is replaced; "b"
    // survives.
    const String s(
        "a\xC3"
        "b\xFF");
    EXPECT_EQ(s.wstr(), std::wstring(L"a\uFFFDb\uFFFD"));
}

TEST(String, CopiesShareTheTextAndAppendingDoesNotTouchOtherCopies) {
    String a("abc");
    String b = a;
    // This compares buffer addresses, not text: a copy shares the buffer and raises its count.
    EXPECT_EQ(a.val(), b.val());
    EXPECT_EQ(a.val()->refCount(), 2);
    // Appending to a shared buffer moves b to one of its own, so the count seen through a falls
    // back to 1.
    b << 5;
    EXPECT_EQ(a.toUtf8(), "abc");
    EXPECT_EQ(b.toUtf8(), "abc5");
    EXPECT_EQ(a.val()->refCount(), 1);
}

TEST(String, AppendsNumbersInShortestExactForm) {
    String s;
    s << L"x=" << 1.5 << L" n=" << -42 << L" " << 0.1 << L" " << true << L" " << 123456789012345LL;
    EXPECT_EQ(s.toUtf8(), "x=1.5 n=-42 0.1 true 123456789012345");
    String d;
    d += 2.0;
    // A whole double is written without a decimal point.
    EXPECT_EQ(d.toUtf8(), "2");
}

TEST(String, DoubleTextReadsBackExactly) {
    // The last two values lie at the ends of the range, the largest finite double and the smallest
    // subnormal one.
    for (double v : {0.1, 1.0 / 3.0, -2.5e-300, 1.7976931348623157e308, 4.9e-324}) {
        String s;
        s << v;
        double back = 0;
        ASSERT_TRUE(s >> back) << s;
        EXPECT_EQ(back, v);
    }
}

TEST(String, ComparisonIsByText) {
    EXPECT_EQ(String("abc"), String(L"abc"));
    EXPECT_NE(String("abc"), String("abd"));
    EXPECT_LT(String("abc"), String("abd"));
    EXPECT_EQ(String("a") + String("b"), String("ab"));
}

TEST(StringInStream, ExtractionTable) {
    struct Case {
        const char* text;
        bool ok;
        double value;
    };
    // Leading blanks and a plus sign are accepted, and reading stops at the first character that
    // cannot continue the number, so "-1e3x" gives -1000. The failing rows expect 0.0 because v
    // starts there and is not written.
    const Case cases[] = {
        {"  3.25", true, 3.25}, {"-1e3x", true, -1000.0}, {"+7", true, 7.0},
        {"abc", false, 0.0},    {"", false, 0.0},         {"}", false, 0.0},
    };
    for (const auto& c : cases) {
        double v = 0.0;
        const bool ok = String(c.text) >> v;
        EXPECT_EQ(ok, c.ok) << c.text;
        EXPECT_EQ(v, c.value) << c.text;
    }
}

TEST(StringInStream, FailedExtractionLeavesValueAndPosition) {
    StringInStream in(String("1 x 2"));
    int a = 0, b = 99;
    in >> a >> b;
    EXPECT_EQ(a, 1);
    // Unlike a standard stream, which stores 0 when no number can be read, a failed read leaves
    // the old value.
    EXPECT_EQ(b, 99);
    EXPECT_TRUE(in.fail());
    in.clear();
    in.skipWhite();
    // Getting 'x' here proves that the failed read did not consume it.
    EXPECT_EQ(in.get(), static_cast<std::wint_t>(L'x'));
    in >> b;
    EXPECT_EQ(b, 2);
    EXPECT_TRUE(in.eof());
}

TEST(StringInStream, BoolsAndWords) {
    StringInStream in(String("true 0 false word  next"));
    // Each flag starts as the opposite of what it should read, so a skipped write would show.
    bool a = false, b = true, c = true;
    String w1, w2;
    in >> a >> b >> c >> w1 >> w2;
    EXPECT_FALSE(in.fail());
    EXPECT_TRUE(a);
    EXPECT_FALSE(b);
    EXPECT_FALSE(c);
    EXPECT_EQ(w1, String("word"));
    EXPECT_EQ(w2, String("next"));
}

TEST(StringInStream, IntegerOutOfRangeFails) {
    int v = 5;
    // The number exceeds a 32-bit int's maximum of 2147483647; it is refused, not clamped or
    // wrapped.
    EXPECT_FALSE(String("99999999999") >> v);
    EXPECT_EQ(v, 5);
}

TEST(String, AnsiCodePageRoundTripsItsCharactersAndMarksOthers) {
    struct Case {
        const wchar_t* text;
        const char* ansi;
        bool representable;
    };
    const Case cases[] = {
        {L"", "", true},
        {L"Scan 001", "Scan 001", true},
        {L"R\u00e4um\u00ff", "R\xe4um\xff", true},                // Latin-1 range
        {L"\u20ac\u0160\u2122\u0178", "\x80\x8a\x99\x9f", true},  // the code page's own 0x80..0x9F
        {L"\u0421x", "?x", false},                                // Cyrillic
        {L"\u0081", "?", false},                                  // a C1 control the code page lacks
        {L"\U0001F600", "?", false},
    };
    for (const Case& c : cases) {
        const String s(c.text);
        EXPECT_EQ(s.stringAnsi(), c.ansi);
        EXPECT_EQ(s.isAnsiRepresentable(), c.representable);
        // Only representable text can make the trip back, since a '?' no longer tells which
        // character it replaced.
        if (c.representable) {
            EXPECT_EQ(String::fromAnsi(c.ansi), s);
        }
    }
    // The five unassigned bytes come back as the replacement character.
    EXPECT_EQ(String::fromAnsi("\x81\x8d\x8f\x90\x9d").wstr(), std::wstring(5, L'\ufffd'));
}

TEST(String, AnsiTextAndEqualityWithAndWithoutCase) {
    const Kv_1_1::String s(L"Pose\u00e4Folder");
    EXPECT_EQ(s.stringAnsi(),
              "Pose\xe4"
              "Folder");  // the code page's byte for U+00E4
    EXPECT_TRUE(s.compareEquality(Kv_1_1::String(L"Pose\u00e4Folder")));
    EXPECT_FALSE(s.compareEquality(Kv_1_1::String(L"pose\u00e4folder")));
    // Only P and F differ in case here. Ignoring case still compares the whole text, so the
    // shorter "Pose" below is not equal.
    EXPECT_TRUE(s.compareEquality(Kv_1_1::String(L"pose\u00e4folder"), false));
    EXPECT_FALSE(s.compareEquality(Kv_1_1::String(L"Pose"), false));
    EXPECT_TRUE(Kv_1_1::String().compareEquality(Kv_1_1::String("")));
}
