/*
 * Checks the Windows-style loader calls on shared objects: loading by path, counting references,
 * asking a module for its file name and releasing it. Tests that need a plug-in load a fresh copy
 * from a scratch folder, so the path to expect is known, and they free what they load so that the
 * next test starts with nothing left over. The last test covers the extension module record, which
 * needs no library.
 */
#include "win/Loader.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "ScratchFolder.h"
#include "win/ExtensionModule.h"

namespace {

namespace fs = std::filesystem;
const char* const PLUGIN_FILE_NAME = "ReruvareviviZododer.dll";

// Uses the returned length and not the terminator, so a failed call, which returns 0, gives an
// empty string and the unset buffer is not read.
std::wstring moduleFileName(HMODULE module) {
    wchar_t buffer[4096];
    const DWORD length = GetModuleFileNameW(module, buffer, 4096);
    return std::wstring(buffer, length);
}

// A copy of the built plug-in (a shared object without entry routine) in a fresh folder.
struct PluginCopy {
    ambula_test::ScratchFolder folder{"loader"};
    // Initialised from `folder`, so it must stay declared after it; the copy in the constructor
    // runs once both are ready.
    fs::path path = folder.path() / PLUGIN_FILE_NAME;
    PluginCopy() { fs::copy_file(AMBULA_SLAM_PLUGIN_FILE, path); }
};

TEST(Loader, LoadsByFullPathAndCountsReferences) {
    // Drops calls recorded earlier, so the check at the end sees this test's loads alone.
    win::clearEntryCalls();
    const PluginCopy plugin;
    const HMODULE first = LoadLibraryW(plugin.path.wstring().c_str());
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(moduleFileName(first), plugin.path.wstring());
    // A second load gives the same handle and raises the count to 2. The two frees below take it
    // to 1 and 0, and the third has nothing left to release.
    EXPECT_EQ(LoadLibraryW(plugin.path.wstring().c_str()), first);
    EXPECT_EQ(ambula_test::loadedObjects(PLUGIN_FILE_NAME).size(), 1u);

    EXPECT_EQ(FreeLibrary(first), TRUE);
    EXPECT_EQ(ambula_test::loadedObjects(PLUGIN_FILE_NAME).size(), 1u);  // one reference left
    EXPECT_EQ(FreeLibrary(first), TRUE);
    EXPECT_TRUE(ambula_test::loadedObjects(PLUGIN_FILE_NAME).empty());
    EXPECT_EQ(FreeLibrary(first), FALSE);
    EXPECT_EQ(moduleFileName(first), L"");
    EXPECT_TRUE(win::entryCalls().empty());  // no entry routine: loaded plainly
}

TEST(Loader, RelativePathsAreTakenFromTheCurrentDirectoryAndNamedInFull) {
    const PluginCopy plugin;
    const ambula_test::CurrentDirectory here(plugin.folder.path());
    // The leading "./" makes this a path; the bare name is looked up differently, as the next test
    // shows.
    const HMODULE module = LoadLibraryW((L"./" + fs::path(PLUGIN_FILE_NAME).wstring()).c_str());
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(moduleFileName(module), plugin.path.wstring());
    EXPECT_EQ(FreeLibrary(module), TRUE);
}

TEST(Loader, BareNamesUseTheSystemSearchOnlyNeverTheCurrentDirectory) {
    const HMODULE system = LoadLibraryW(L"libm.so.6");
    ASSERT_NE(system, nullptr);
    const fs::path found(moduleFileName(system));
    EXPECT_TRUE(found.is_absolute()) << found;
    EXPECT_EQ(found.filename(), "libm.so.6");
    EXPECT_TRUE(fs::exists(found)) << found;
    EXPECT_EQ(FreeLibrary(system), TRUE);

    // The file does lie in the current directory, so a null handle proves that the directory was
    // not searched.
    const PluginCopy plugin;
    const ambula_test::CurrentDirectory here(plugin.folder.path());
    EXPECT_EQ(LoadLibraryW(fs::path(PLUGIN_FILE_NAME).wstring().c_str()), nullptr);
}

TEST(Loader, MissingAndEmptyNamesFail) {
    EXPECT_EQ(LoadLibraryW(nullptr), nullptr);
    EXPECT_EQ(LoadLibraryW(L""), nullptr);
    EXPECT_EQ(LoadLibraryW(L"/nonexistent/folder/library.so"), nullptr);
    EXPECT_EQ(LoadLibraryW(L"no-such-library-anywhere.so"), nullptr);
    EXPECT_EQ(FreeLibrary(nullptr), FALSE);
    wchar_t buffer[8] = L"unused";
    EXPECT_EQ(GetModuleFileNameW(nullptr, buffer, 8), 0u);
}

TEST(Loader, ShortBuffersReceiveATruncatedTerminatedPath) {
    const PluginCopy plugin;
    const HMODULE module = LoadLibraryW(plugin.path.wstring().c_str());
    ASSERT_NE(module, nullptr);
    const std::wstring full = plugin.path.wstring();
    const auto length = static_cast<DWORD>(full.size());

    // Filled with '#', so a missing terminator would show up as extra characters in the text.
    std::wstring buffer(length + 8, L'#');
    EXPECT_EQ(GetModuleFileNameW(module, buffer.data(), length + 1), length);  // just fits
    EXPECT_EQ(std::wstring(buffer.c_str()), full);
    // The size includes the terminator: with `length` places, length - 1 characters fit. The
    // return value is the same as for the exact fit above, so the text is what tells them apart.
    EXPECT_EQ(GetModuleFileNameW(module, buffer.data(), length), length);  // one short
    EXPECT_EQ(std::wstring(buffer.c_str()), full.substr(0, length - 1));
    EXPECT_EQ(GetModuleFileNameW(module, buffer.data(), 5), 5u);
    EXPECT_EQ(std::wstring(buffer.c_str()), full.substr(0, 4));
    EXPECT_EQ(GetModuleFileNameW(module, buffer.data(), 0), 0u);
    EXPECT_EQ(FreeLibrary(module), TRUE);
}

TEST(ExtensionModule, TheRecordIsKeptWhileAttached) {
    AFX_EXTENSION_MODULE record{};
    int module = 0;
    EXPECT_NE(AfxInitExtensionModule(record, &module), FALSE);
    EXPECT_EQ(record.module, &module);
    AfxTermExtensionModule(record);
    EXPECT_EQ(record.initialized, FALSE);
    EXPECT_EQ(record.module, nullptr);
}

}  // namespace
