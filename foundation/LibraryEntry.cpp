// Entry routine of the shared library the host loads (start-up and shut-down).
//
// Attach registers the library with the base library, makes it an extension module of the
// host's framework and loads the SLAM engine plug-in; if any step fails the library
// refuses to load. The loader then calls the routine once more to detach, which undoes
// the steps in the same order as a regular unload does.

#include "kv/File.h"
#include "kv/Module.h"
#include "kv/String.h"
#include "mapping/MapperService.h"
#include "win/ExtensionModule.h"
#include "win/Loader.h"

namespace {

constexpr const wchar_t* SLAM_PLUGIN_FILE_NAME = L"ReruvareviviZododer.dll";

// The library's module object, made on first use (the attach step).
Kv_1_1::Module& libraryModule() {
    static Kv_1_1::Module module;
    return module;
}

AFX_EXTENSION_MODULE extensionModule;
HMODULE slamPlugin = nullptr;

// The module's full path, read into a buffer that grows until the whole path fits.
Kv_1_1::String moduleFileName(HMODULE module) {
    constexpr DWORD WINDOWS_PATH_LIMIT = 260;
    constexpr DWORD LONGEST_PATH = 1u << 20;
    std::vector<wchar_t> buffer(WINDOWS_PATH_LIMIT);
    while (buffer.size() <= LONGEST_PATH) {
        const DWORD size = static_cast<DWORD>(buffer.size());
        const DWORD length = GetModuleFileNameW(module, buffer.data(), size);
        if (length == 0) return Kv_1_1::String();
        if (length < size) return Kv_1_1::String(std::wstring(buffer.data(), length));
        buffer.resize(buffer.size() * 2);
    }
    return Kv_1_1::String();
}

// The plug-in beside the library, by its full path, when it is present there; otherwise
// the bare name, which the system's library search resolves.
Kv_1_1::String slamPluginToLoad(HINSTANCE instance) {
    const auto library = Kv_1_1::File::fromString(moduleFileName(instance));
    const auto plugin = Kv_1_1::File::fromString(library->getDirectory(), Kv_1_1::String(SLAM_PLUGIN_FILE_NAME));
    return plugin->exists() ? plugin->getPath() : Kv_1_1::String(SLAM_PLUGIN_FILE_NAME);
}

BOOL attach(HINSTANCE instance) {
    if (!libraryModule().internalInit(instance)) return FALSE;
    extensionModule = AFX_EXTENSION_MODULE{};
    if (!AfxInitExtensionModule(extensionModule, instance)) return FALSE;
    slamPlugin = LoadLibraryW(slamPluginToLoad(instance).c_str());
    if (slamPlugin == nullptr) return FALSE;
    // The mapping wrapper answers through the plug-in's service from now on.
    const FARPROC entry = GetProcAddress(slamPlugin, mapping::engine::SERVICE_ENTRY_NAME);
    mapping::engine::bindService(reinterpret_cast<mapping::engine::ServiceEntry>(entry));
    return TRUE;
}

BOOL detach() {
    AfxTermExtensionModule(extensionModule, FALSE);
    libraryModule().internalTerm();
    if (slamPlugin != nullptr) {
        mapping::engine::unbindService();
        FreeLibrary(slamPlugin);
        slamPlugin = nullptr;
    }
    return TRUE;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) BOOL DllMain(HINSTANCE instance, DWORD reason, LPVOID /*reserved*/) {
    try {
        switch (reason) {
            case DLL_PROCESS_ATTACH:
                return attach(instance);
            case DLL_PROCESS_DETACH:
                return detach();
            default:  // thread notifications
                return TRUE;
        }
    } catch (...) {
        // Nothing may leave the entry routine; a step that threw has failed.
        return reason == DLL_PROCESS_ATTACH ? FALSE : TRUE;
    }
}
