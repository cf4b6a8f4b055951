#pragma once
// Kv_1_1::CriticalSection: a re-entrant lock with a counter of the entries currently
// held, and Kv_1_1::CriticalSectionLock, the guard that releases it on scope exit.

#include <atomic>
#include <cstdint>
#include <mutex>

namespace Kv_1_1 {

class CriticalSection {
public:
    // The spin count of the host's critical sections; kept for the call sites, unused.
    explicit CriticalSection(unsigned spinCount = 0) noexcept : spinCount_(spinCount) {}
    CriticalSection(const CriticalSection&) = delete;
    CriticalSection& operator=(const CriticalSection&) = delete;

    void enter() {
        mutex_.lock();
        lockCount_.fetch_add(1, std::memory_order_relaxed);
    }
    bool tryEnter() {
        if (!mutex_.try_lock()) return false;
        lockCount_.fetch_add(1, std::memory_order_relaxed);
        return true;
    }
    void leave() {
        lockCount_.fetch_sub(1, std::memory_order_relaxed);
        mutex_.unlock();
    }

    // Entries currently held (by the owning thread, counting re-entries).
    std::int32_t lockCount() const noexcept { return lockCount_.load(std::memory_order_relaxed); }
    unsigned spinCount() const noexcept { return spinCount_; }

private:
    std::recursive_mutex mutex_;
    std::atomic<std::int32_t> lockCount_{0};
    unsigned spinCount_;
};

class CriticalSectionLock {
public:
    // mode 0 and 1 enter the section now and leave it on unlock; other modes only guard.
    explicit CriticalSectionLock(CriticalSection& section, int mode = 1)
        : section_(&section), mode_(mode), held_(false) {
        if (mode_ == 0 || mode_ == 1) {
            section_->enter();
            held_ = true;
        }
    }
    CriticalSectionLock(const CriticalSectionLock&) = delete;
    CriticalSectionLock& operator=(const CriticalSectionLock&) = delete;
    ~CriticalSectionLock() { unlock(); }

    // Leaves the section if this guard holds it; afterwards the guard holds nothing.
    void unlock() {
        if (held_ && (mode_ == 0 || mode_ == 1)) section_->leave();
        held_ = false;
    }
    bool isHeld() const noexcept { return held_; }

private:
    CriticalSection* section_;
    int mode_;
    bool held_;
};

}  // namespace Kv_1_1
