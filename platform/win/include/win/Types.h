#pragma once
// The Windows types and constants that the loader and the entry routine speak.

#include <cstdint>

using BOOL = int;
using DWORD = std::uint32_t;
using HMODULE = void*;  // a loaded module
using HINSTANCE = HMODULE;
using LPVOID = void*;
using FARPROC = void (*)();  // an exported routine, to be cast to its own type

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

// Reasons with which the loader calls a module's entry routine.
constexpr DWORD DLL_PROCESS_DETACH = 0;
constexpr DWORD DLL_PROCESS_ATTACH = 1;
constexpr DWORD DLL_THREAD_ATTACH = 2;
constexpr DWORD DLL_THREAD_DETACH = 3;

// A module's entry routine: (module handle, reason, reserved) -> TRUE on success.
using EntryRoutine = BOOL (*)(HINSTANCE, DWORD, LPVOID);
