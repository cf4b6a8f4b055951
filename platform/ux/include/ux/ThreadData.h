#pragma once
// The framework's per-thread data.
//
// Threads the host framework runs carry a Ux::ThreadDataType; other threads (TBB workers,
// std::thread) have none, and every reader must allow for that. Ux::ThreadLocalStorage::the()
// is the process's store, Ux::ThreadLocalStorage::getData() the calling thread's record.

#include <cstdint>

namespace Ux {

struct ThreadDataType {
    // While set, the attribute delete operator leaves an attribute's memory alone (the
    // framework releases that memory itself). Cleared before every attribute allocation.
    std::uint8_t suppressFree = 0;
    // Non-zero while the thread runs under the framework's observing control: attribute
    // changes then honour the blocked-observing state and pending cached updates.
    int observingControlCount = 0;
};

class ThreadLocalStorage {
public:
    // The process's store; never null in this build, but callers allow for null.
    static ThreadLocalStorage* the() noexcept;

    // The calling thread's data, or null when the thread has none.
    ThreadDataType* getData() const noexcept;
    // Gives the calling thread its data (kept until detachThread or the thread's end).
    ThreadDataType& attachThread();
    void detachThread() noexcept;
};

// The calling thread's data through the store, or null.
ThreadDataType* currentThreadData() noexcept;

// Clears the calling thread's suppress-free flag, when the thread has data.
void clearSuppressFree() noexcept;

}  // namespace Ux
