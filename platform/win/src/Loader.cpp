#include "win/Loader.h"

#include <dlfcn.h>
#include <link.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>

#include "kv/String.h"

namespace {

struct LoadedModule {
    std::wstring path;  // full path, fixed when the module is first loaded
    unsigned references = 0;
    EntryRoutine entry = nullptr;
};

// The loader's state. The lock is re-entrant: entry routines run under it and may load
// and free further modules.
struct Loader {
    std::recursive_mutex lock;
    std::map<void*, LoadedModule> modules;  // by dlopen handle, which is the module handle
    std::vector<win::EntryCall> calls;
};

Loader& loader() {
    static Loader l;
    return l;
}

std::filesystem::path absolutePath(const char* path) {
    std::error_code error;
    std::filesystem::path p = std::filesystem::absolute(path, error);
    return error ? std::filesystem::path(path) : p.lexically_normal();
}

// A symbol the module itself exports. dlsym also searches the module's dependencies, so a
// symbol found in another object does not count.
void* findOwnSymbol(void* handle, const char* name) {
    void* symbol = dlsym(handle, name);
    if (symbol == nullptr) return nullptr;
    link_map* own = nullptr;
    link_map* owner = nullptr;
    Dl_info info;
    if (dlinfo(handle, RTLD_DI_LINKMAP, &own) != 0 ||
        dladdr1(symbol, &info, reinterpret_cast<void**>(&owner), RTLD_DL_LINKMAP) == 0 || owner != own)
        return nullptr;
    return symbol;
}

EntryRoutine findEntryRoutine(void* handle) {
    return reinterpret_cast<EntryRoutine>(findOwnSymbol(handle, win::ENTRY_ROUTINE_NAME));
}

// The path the system loaded the module from (what it searched for a bare name).
std::filesystem::path loadedPath(void* handle) {
    link_map* map = nullptr;
    if (dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr || map->l_name == nullptr) return {};
    return absolutePath(map->l_name);
}

// An entry routine that throws has failed.
BOOL callEntry(Loader& l, void* handle, const LoadedModule& module, DWORD reason) {
    BOOL result = FALSE;
    try {
        result = module.entry(handle, reason, nullptr);
    } catch (...) {
        result = FALSE;
    }
    l.calls.push_back({module.path, reason, result});
    return result;
}

}  // namespace

extern "C" {

HMODULE LoadLibraryW(const wchar_t* name) {
    if (name == nullptr || *name == L'\0') return nullptr;  // dlopen would hand out the program
    const std::string utf8 = Kv_1_1::toUtf8(name, std::wcslen(name));
    // A path is made absolute now, against the current directory of this call.
    const bool isPath = utf8.find('/') != std::string::npos;
    const std::string file = isPath ? absolutePath(utf8.c_str()).string() : utf8;

    Loader& l = loader();
    std::lock_guard<std::recursive_mutex> guard(l.lock);
    void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return nullptr;
    if (const auto known = l.modules.find(handle); known != l.modules.end()) {
        ++known->second.references;
        dlclose(handle);  // the loader's own count governs; one dlopen reference is enough
        return handle;
    }

    LoadedModule& module = l.modules[handle];
    module.path = loadedPath(handle).wstring();
    module.references = 1;
    module.entry = findEntryRoutine(handle);
    if (module.entry != nullptr && callEntry(l, handle, module, DLL_PROCESS_ATTACH) == FALSE) {
        callEntry(l, handle, l.modules.at(handle), DLL_PROCESS_DETACH);
        l.modules.erase(handle);
        dlclose(handle);
        return nullptr;
    }
    return handle;
}

BOOL FreeLibrary(HMODULE module) {
    Loader& l = loader();
    std::lock_guard<std::recursive_mutex> guard(l.lock);
    const auto known = l.modules.find(module);
    if (known == l.modules.end()) return FALSE;
    if (--known->second.references > 0) return TRUE;
    if (known->second.entry != nullptr) callEntry(l, module, known->second, DLL_PROCESS_DETACH);
    l.modules.erase(module);
    dlclose(module);
    return TRUE;
}

DWORD GetModuleFileNameW(HMODULE module, wchar_t* buffer, DWORD size) {
    if (buffer == nullptr || size == 0) return 0;
    Loader& l = loader();
    std::lock_guard<std::recursive_mutex> guard(l.lock);
    const auto known = l.modules.find(module);
    if (known == l.modules.end()) return 0;
    const std::wstring& path = known->second.path;
    if (path.size() < size) {
        std::copy(path.begin(), path.end(), buffer);
        buffer[path.size()] = L'\0';
        return static_cast<DWORD>(path.size());
    }
    std::copy(path.begin(), path.begin() + (size - 1), buffer);
    buffer[size - 1] = L'\0';
    return size;
}

FARPROC GetProcAddress(HMODULE module, const char* name) {
    if (name == nullptr) return nullptr;
    Loader& l = loader();
    std::lock_guard<std::recursive_mutex> guard(l.lock);
    if (l.modules.find(module) == l.modules.end()) return nullptr;
    return reinterpret_cast<FARPROC>(findOwnSymbol(module, name));
}

}  // extern "C"

namespace win {

std::vector<EntryCall> entryCalls() {
    Loader& l = loader();
    std::lock_guard<std::recursive_mutex> guard(l.lock);
    return l.calls;
}

void clearEntryCalls() {
    Loader& l = loader();
    std::lock_guard<std::recursive_mutex> guard(l.lock);
    l.calls.clear();
}

}  // namespace win
