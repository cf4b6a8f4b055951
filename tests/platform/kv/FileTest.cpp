/*
 * Follows a file path through its parts: the containing folder, the join of folder and name back
 * to the same path, the presence check on disk, and the absolute form. Much of it concerns the
 * edges, where the path is empty, has no folder, or names a folder instead of a file.
 */
#include "kv/File.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "ScratchFolder.h"

namespace {

Kv_1_1::String text(const std::filesystem::path& p) { return Kv_1_1::String(p.wstring()); }

TEST(File, PathDirectoryAndPresence) {
    const ambula_test::ScratchFolder scratch("file");
    const auto present = scratch.path() / "present.dll";
    std::ofstream(present) << "x";
    std::filesystem::create_directory(scratch.path() / "folder.dll");

    const auto file = Kv_1_1::File::fromString(text(present));
    EXPECT_EQ(file->getPath(), text(present));
    EXPECT_TRUE(file->exists());
    const auto directory = file->getDirectory();
    EXPECT_EQ(directory->getPath(), text(scratch.path()));
    EXPECT_TRUE(directory->exists());

    EXPECT_EQ(Kv_1_1::File::fromString(directory, L"present.dll")->getPath(), text(present));
    EXPECT_TRUE(Kv_1_1::File::fromString(directory, L"present.dll")->exists());
    EXPECT_FALSE(Kv_1_1::File::fromString(directory, L"missing.dll")->exists());
    EXPECT_FALSE(Kv_1_1::File::fromString(directory, L"folder.dll")->exists());  // a folder is no file
    // An empty path is a valid object that simply does not exist.
    EXPECT_FALSE(Kv_1_1::File::fromString(Kv_1_1::String())->exists());
}

TEST(File, ABareNameHasNoFolder) {
    const auto file = Kv_1_1::File::fromString(L"plugin.dll");
    // The folder of a bare name is an object with an empty path, not a null pointer, so callers
    // can chain calls on it. It does not stand for the current folder either, as the next check
    // shows.
    EXPECT_TRUE(file->getDirectory()->getPath().isEmpty());
    EXPECT_FALSE(file->getDirectory()->exists());
    // Joining with no folder leaves the bare name (no leading separator).
    EXPECT_EQ(Kv_1_1::File::fromString(file->getDirectory(), L"other.dll")->getPath(), Kv_1_1::String(L"other.dll"));
    // A null folder pointer joins just like an empty folder path.
    EXPECT_EQ(Kv_1_1::File::fromString(Kv_1_1::SmartPtr<Kv_1_1::Directory>(), L"other.dll")->getPath(),
              Kv_1_1::String(L"other.dll"));
}

}  // namespace

TEST(File, FullPathIsAbsoluteAndNormalised) {
    const auto file = Kv_1_1::File::fromString(Kv_1_1::String("a/./b/../c.json"));
    const std::filesystem::path full(file->getFullPath().wstr());
    EXPECT_TRUE(full.is_absolute());
    // The "." drops out and "b/.." cancels, leaving a/c.json below the current folder. The test
    // creates none of these, so the result cannot depend on their existence.
    EXPECT_EQ(full, (std::filesystem::current_path() / "a" / "c.json").lexically_normal());
    // An empty path stays empty instead of turning into the current folder.
    EXPECT_TRUE(Kv_1_1::File::fromString(Kv_1_1::String())->getFullPath().isEmpty());
}
