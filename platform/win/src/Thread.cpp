/*
 * Keeps one priority number per thread in thread-local storage, so a thread sets and reads only
 * its own; a refused handle or value leaves the number unchanged.
 */
#include "win/Thread.h"

namespace {
thread_local int threadPriority = THREAD_PRIORITY_NORMAL;
// A fixed value that is only compared, never dereferenced.
HANDLE const currentThreadHandle = reinterpret_cast<HANDLE>(static_cast<long long>(-2));

bool isValidPriority(int p) {
    return p == THREAD_PRIORITY_IDLE || p == THREAD_PRIORITY_TIME_CRITICAL ||
           (p >= THREAD_PRIORITY_LOWEST && p <= THREAD_PRIORITY_HIGHEST);
}
}  // namespace

HANDLE GetCurrentThread() { return currentThreadHandle; }

BOOL SetThreadPriority(HANDLE thread, int priority) {
    if (thread != currentThreadHandle || !isValidPriority(priority)) return FALSE;
    threadPriority = priority;
    return TRUE;
}

int GetThreadPriority(HANDLE thread) {
    if (thread != currentThreadHandle) return THREAD_PRIORITY_ERROR_RETURN;
    return threadPriority;
}
