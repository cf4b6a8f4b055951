// Start-up and shut-down of the built library, loaded through the loader from copies in
// fresh folders. This program's loader and module registry serve the library under test
// (tests/CMakeLists.txt exports them), so the test sees every entry-routine call and can
// make registration fail. AMBULA_SEARCH_PATH_DIR is on the program's run path: the
// system's library search of these tests.
#include <dlfcn.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "ScratchFolder.h"
#include "kv/Module.h"
#include "win/Loader.h"

namespace {

namespace fs = std::filesystem;
const char* const PLUGIN = "ReruvareviviZododer.dll";

enum class PluginFrom { Beside, SearchPath, Nowhere };

struct StartUpCase {
    const char* name;
    bool pluginBeside;
    bool pluginOnSearchPath;
    bool refuseRegistration;
    bool longFolder;  // the library's path is longer than the Windows path limit
    PluginFrom expected;
};

const StartUpCase CASES[] = {
    {"beside the library", true, false, false, false, PluginFrom::Beside},
    {"beside and on the search path", true, true, false, false, PluginFrom::Beside},
    {"only on the search path", false, true, false, false, PluginFrom::SearchPath},
    {"nowhere (only in the current directory)", false, false, false, false, PluginFrom::Nowhere},
    {"beside a library with a long path", true, true, false, true, PluginFrom::Beside},
    {"module registration refused", true, false, true, false, PluginFrom::Nowhere},
};

bool isRegistered(HMODULE module) {
    const auto all = Kv_1_1::Module::registeredInstances();
    return std::find(all.begin(), all.end(), module) != all.end();
}

bool sameFile(const fs::path& a, const fs::path& b) {
    std::error_code error;
    return fs::equivalent(a, b, error);
}

void expectCalls(const std::vector<win::EntryCall>& calls, const fs::path& library,
                 const std::vector<std::pair<DWORD, BOOL>>& expected) {
    ASSERT_EQ(calls.size(), expected.size());
    for (std::size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(fs::path(calls[i].module), library) << "call " << i;
        EXPECT_EQ(calls[i].reason, expected[i].first) << "call " << i;
        EXPECT_EQ(calls[i].result, expected[i].second) << "call " << i;
    }
}

void runCase(const StartUpCase& c) {
    const fs::path searchPlugin = fs::path(AMBULA_SEARCH_PATH_DIR) / PLUGIN;
    const ambula_test::ScratchFolder scratch("startup");
    fs::path folder = scratch.path() / "library";
    if (c.longFolder) {
        for (int i = 0; i < 6; ++i) folder /= std::string(50, static_cast<char>('a' + i));
    }
    fs::create_directories(folder);
    const fs::path library = folder / "libAmbulaAlgorithms.so";
    if (c.longFolder) {
        ASSERT_GT(library.native().size(), 300u);
    }
    fs::copy_file(AMBULA_LIBRARY_FILE, library);
    if (c.pluginBeside) fs::copy_file(AMBULA_SLAM_PLUGIN_FILE, folder / PLUGIN);
    fs::remove(searchPlugin);
    if (c.pluginOnSearchPath) fs::copy_file(AMBULA_SLAM_PLUGIN_FILE, searchPlugin);
    // A copy in the current directory must never be taken.
    fs::create_directories(scratch.path() / "current");
    fs::copy_file(AMBULA_SLAM_PLUGIN_FILE, scratch.path() / "current" / PLUGIN);
    const ambula_test::CurrentDirectory current(scratch.path() / "current");
    ASSERT_TRUE(ambula_test::loadedObjects(PLUGIN).empty()) << "a plug-in is still loaded from an earlier case";

    Kv_1_1::Module::setRefuseRegistration(c.refuseRegistration);
    win::clearEntryCalls();
    const HMODULE loaded = LoadLibraryW(library.wstring().c_str());
    Kv_1_1::Module::setRefuseRegistration(false);

    if (c.expected == PluginFrom::Nowhere) {
        EXPECT_EQ(loaded, nullptr) << "the library must refuse to load";
        // The failed attach is followed by the detach steps.
        expectCalls(win::entryCalls(), library, {{DLL_PROCESS_ATTACH, FALSE}, {DLL_PROCESS_DETACH, TRUE}});
        EXPECT_TRUE(Kv_1_1::Module::registeredInstances().empty());
        EXPECT_TRUE(ambula_test::loadedObjects(PLUGIN).empty());
        if (loaded != nullptr) FreeLibrary(loaded);
        fs::remove(searchPlugin);
        return;
    }

    ASSERT_NE(loaded, nullptr) << "the library refused to load";
    expectCalls(win::entryCalls(), library, {{DLL_PROCESS_ATTACH, TRUE}});
    EXPECT_TRUE(isRegistered(loaded)) << "the library did not register with this program's base library";
    const auto plugins = ambula_test::loadedObjects(PLUGIN);
    ASSERT_EQ(plugins.size(), 1u);
    const fs::path expectedPlugin = c.expected == PluginFrom::Beside ? folder / PLUGIN : searchPlugin;
    EXPECT_TRUE(sameFile(plugins.front(), expectedPlugin)) << plugins.front() << " instead of " << expectedPlugin;
    if (c.expected == PluginFrom::Beside) {
        EXPECT_EQ(plugins.front(), expectedPlugin) << "not by its full path";
    }

    // The library's mapping wrapper answers through the plug-in it loaded.
    using Query = bool (*)();
    const auto available = reinterpret_cast<Query>(dlsym(loaded, "_ZN7mapping18isServiceAvailableEv"));
    ASSERT_NE(available, nullptr);
    EXPECT_TRUE(available());

    // Thread notifications change nothing.
    const auto entry = reinterpret_cast<EntryRoutine>(dlsym(loaded, win::ENTRY_ROUTINE_NAME));
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry(loaded, DLL_THREAD_ATTACH, nullptr), TRUE);
    EXPECT_EQ(entry(loaded, DLL_THREAD_DETACH, nullptr), TRUE);
    EXPECT_TRUE(isRegistered(loaded));
    EXPECT_EQ(ambula_test::loadedObjects(PLUGIN), plugins);

    EXPECT_EQ(FreeLibrary(loaded), TRUE);
    expectCalls(win::entryCalls(), library, {{DLL_PROCESS_ATTACH, TRUE}, {DLL_PROCESS_DETACH, TRUE}});
    EXPECT_FALSE(isRegistered(loaded));
    EXPECT_TRUE(ambula_test::loadedObjects(PLUGIN).empty()) << "the plug-in was not freed";
    fs::remove(searchPlugin);
}

// One test runs every case in turn: the search-path folder is shared by the whole program.
TEST(LibraryEntry, StartUpAndShutDown) {
    ASSERT_TRUE(fs::is_directory(AMBULA_SEARCH_PATH_DIR));
    for (const StartUpCase& c : CASES) {
        SCOPED_TRACE(c.name);
        runCase(c);
    }
}

}  // namespace
