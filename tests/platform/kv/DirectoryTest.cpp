/*
 * Exercises folder paths against a real scratch folder: joining a level, creating it, and listing
 * its entries by wildcard. The matcher is also tested alone through a table, and the last test
 * fixes which names may be joined as one level.
 */
#include "kv/Directory.h"

#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>
#include <string>

#include "ScratchFolder.h"
#include "kv/File.h"

namespace {

Kv_1_1::String text(const std::filesystem::path& p) { return Kv_1_1::String(p.wstring()); }

TEST(Directory, AppendLevelCreateAndCollect) {
    const ambula_test::ScratchFolder scratch("directory");
    const auto base = Kv_1_1::Directory::fromString(text(scratch.path()));
    const auto scan = base->appendLevel(L"Scan 001");
    EXPECT_EQ(scan->getPath(), text(scratch.path() / "Scan 001"));
    // Joining only builds a path; nothing is on disk until create is called.
    EXPECT_FALSE(scan->exists());
    EXPECT_TRUE(scan->create());
    EXPECT_TRUE(scan->exists());
    EXPECT_TRUE(scan->create());  // again: still there

    for (const char* name : {"1.png", "0.png", "10.png", "a.txt"})
        std::ofstream(scratch.path() / "Scan 001" / name) << "x";
    std::filesystem::create_directory(scratch.path() / "Scan 001" / "sub.png");
    using V = std::vector<Kv_1_1::String>;
    // The files are made out of order, yet the list comes back sorted by text: "1.png" precedes
    // "10.png" because '.' sorts before '0'. With false, folders are listed beside files.
    EXPECT_EQ(scan->collectDirectories(L"*.png", false), (V{L"0.png", L"1.png", L"10.png", L"sub.png"}));
    EXPECT_EQ(scan->collectDirectories(L"*.png", true), (V{L"sub.png"}));
    EXPECT_EQ(scan->collectDirectories(L"?.png", false), (V{L"0.png", L"1.png"}));
    // Listing a folder that does not exist gives an empty list, not an exception.
    EXPECT_TRUE(base->appendLevel(L"missing")->collectDirectories(L"*", false).empty());
    EXPECT_EQ(Kv_1_1::File::fromString(scan, L"0.png")->getPath(), text(scratch.path() / "Scan 001" / "0.png"));
}

TEST(Directory, WildcardTable) {
    struct Case {
        const wchar_t* name;
        const wchar_t* pattern;
        bool match;
    };
    // In "abcbc" against "a*bc" the star must stretch over the first "bc" so that the second can
    // end the match. A star may stand for nothing, a question mark needs exactly one character,
    // and case counts.
    for (const Case& c : {Case{L"0.png", L"*.png", true}, Case{L"0.pngx", L"*.png", false}, Case{L"", L"*", true},
                          Case{L"", L"?", false}, Case{L"abc", L"a*c", true}, Case{L"abcbc", L"a*bc", true},
                          Case{L"ab", L"a*b*c", false}, Case{L"x.png", L"X.png", false}}) {
        EXPECT_EQ(Kv_1_1::Directory::matchesWildcard(c.name, c.pattern), c.match) << Kv_1_1::String(c.name).toUtf8();
    }
}

TEST(Directory, AppendLevelRefusesWhatIsNotOnePlainName) {
    const auto base = Kv_1_1::Directory::fromString(L"/tmp");
    // The explicit length keeps the embedded null; without it the text would end at "a", which is
    // an acceptable name.
    const std::wstring nul(L"a\0b", 3);
    for (const Kv_1_1::String& bad :
         {Kv_1_1::String(), Kv_1_1::String(L"."), Kv_1_1::String(L".."), Kv_1_1::String(L"a/b"),
          Kv_1_1::String(L"/abs"), Kv_1_1::String(L"a\\b"), Kv_1_1::String(nul)}) {
        EXPECT_THROW(base->appendLevel(bad), std::invalid_argument) << bad.toUtf8();
    }
    // Leading dots are fine; just the whole names "." and ".." are refused.
    EXPECT_NO_THROW(base->appendLevel(L"..a"));
}

}  // namespace
