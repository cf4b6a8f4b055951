/*
 * Keeps one data object per thread in a thread-local pointer, so access needs no lock. A thread
 * has none until it calls attachThread().
 */
#include "ux/ThreadData.h"

#include <memory>

namespace Ux {

namespace {
thread_local std::unique_ptr<ThreadDataType> threadData;
}

ThreadLocalStorage* ThreadLocalStorage::the() noexcept {
    static ThreadLocalStorage storage;
    return &storage;
}

ThreadDataType* ThreadLocalStorage::getData() const noexcept { return threadData.get(); }

ThreadDataType& ThreadLocalStorage::attachThread() {
    // Attaching again keeps the existing data. References to it end with detachThread().
    if (!threadData) threadData = std::make_unique<ThreadDataType>();
    return *threadData;
}

void ThreadLocalStorage::detachThread() noexcept { threadData.reset(); }

ThreadDataType* currentThreadData() noexcept {
    ThreadLocalStorage* storage = ThreadLocalStorage::the();
    return storage ? storage->getData() : nullptr;
}

void clearSuppressFree() noexcept {
    // Does nothing on a thread that is not attached.
    if (ThreadDataType* data = currentThreadData()) data->suppressFree = 0;
}

}  // namespace Ux
