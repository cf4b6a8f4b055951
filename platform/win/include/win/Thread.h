#pragma once
// The thread-priority calls of Windows, as far as the library uses them.
//
// A thread's priority is kept per thread by this layer and not given to the operating
// system: Linux lets an unprivileged process lower a thread's priority but never raise it
// again, so a pool thread once lowered would stay low for every later task. Callers see the
// value they set; a new thread starts at THREAD_PRIORITY_NORMAL. Only the calling thread's
// pseudo handle (GetCurrentThread) is accepted.

#include "win/Types.h"

using HANDLE = void*;

constexpr int THREAD_PRIORITY_IDLE = -15;
constexpr int THREAD_PRIORITY_LOWEST = -2;
constexpr int THREAD_PRIORITY_BELOW_NORMAL = -1;
constexpr int THREAD_PRIORITY_NORMAL = 0;
constexpr int THREAD_PRIORITY_ABOVE_NORMAL = 1;
constexpr int THREAD_PRIORITY_HIGHEST = 2;
constexpr int THREAD_PRIORITY_TIME_CRITICAL = 15;
constexpr int THREAD_PRIORITY_ERROR_RETURN = 0x7fffffff;

// The pseudo handle of the calling thread.
HANDLE GetCurrentThread();
// FALSE for another handle or a priority that is not one of the values above.
BOOL SetThreadPriority(HANDLE thread, int priority);
// THREAD_PRIORITY_ERROR_RETURN for another handle.
int GetThreadPriority(HANDLE thread);
