#pragma once
// The module loader: loading and freeing shared objects and naming their files.
//
// A module may export an entry routine named by win::ENTRY_ROUTINE_NAME (extern "C", of
// type EntryRoutine). The loader calls it with DLL_PROCESS_ATTACH when the module is first
// loaded and with DLL_PROCESS_DETACH when its last reference is freed. An attach that
// returns FALSE makes the load fail: the loader then calls the routine with
// DLL_PROCESS_DETACH, unloads the module and returns null. A module without an entry
// routine loads plainly. Entry routines run under the loader's lock and may load and free
// further modules. Thread notifications are not sent.
//
// A name with a slash is a path (relative ones are taken from the current directory); a
// bare name is resolved by the system's library search only, never in the current
// directory.

#include <string>
#include <vector>

#include "win/Types.h"

extern "C" {

// Loads the module (or takes one more reference on it); null on failure.
HMODULE LoadLibraryW(const wchar_t* name);
// Drops one reference; the last one detaches and unloads. FALSE for an unknown handle.
BOOL FreeLibrary(HMODULE module);
// Writes the module's full path, zero-terminated, into buffer and returns its length. A
// buffer of `size` characters that is too short receives the first size - 1 characters
// and the result is `size`. 0 for an unknown handle or a zero size.
DWORD GetModuleFileNameW(HMODULE module, wchar_t* buffer, DWORD size);
// The address of a routine the module itself exports under that name; null for an unknown
// handle or name, and for a name that only the module's dependencies export.
FARPROC GetProcAddress(HMODULE module, const char* name);
}

namespace win {

inline constexpr const char* ENTRY_ROUTINE_NAME = "DllMain";

// One call of an entry routine made by the loader.
struct EntryCall {
    std::wstring module;  // the module's full path
    DWORD reason = 0;
    BOOL result = FALSE;
};

// The entry-routine calls made so far, in order (the loader's own record, for tests).
std::vector<EntryCall> entryCalls();
void clearEntryCalls();

}  // namespace win
