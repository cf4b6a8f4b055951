#pragma once
// Ux::PtDataAccess: the lockable access to a scan's point data (readers share it, a
// writer holds it alone), and Ux::PtDataAccessLock, the framework's scoped lock over it.

#include <chrono>
#include <memory>
#include <shared_mutex>

#include "kv/SmartPtr.h"

namespace Ux {

class PtDataAccess {
public:
    enum LockAccessMode : int { READ = 1, WRITE = 2 };

    void lock(LockAccessMode mode);
    bool tryLock(LockAccessMode mode);
    // Waits up to timeout seconds.
    bool tryLockFor(LockAccessMode mode, double timeoutSeconds);
    void unlock(LockAccessMode mode);

private:
    std::shared_timed_mutex mutex_;
};

class PtDataAccessLock {
public:
    enum Strategy : int { WAIT = 0, TRY_ONCE = 1, TRY_THEN_WAIT = 2 };
    static constexpr int STATUS_LOCK_FAILED = 0x8001;

    PtDataAccess* access = nullptr;  // not owned
    PtDataAccess::LockAccessMode accessMode = PtDataAccess::READ;
    int strategy = WAIT;
    bool locked = false;
    double timeout = 0.0;                        // seconds, for TRY_THEN_WAIT
    std::unique_ptr<unsigned char[]> auxiliary;  // the framework's 16-byte block, may be null
    Kv_1_1::SmartPtr<Kv_1_1::BaseNode> handle;
    int dialogState = 0;  // 1 while the waiting dialog exists
    int status = 0;       // STATUS_LOCK_FAILED after a failed lock

    PtDataAccessLock() = default;
    PtDataAccessLock(PtDataAccess* access_, PtDataAccess::LockAccessMode mode, int strategy_, double timeout_)
        : access(access_), accessMode(mode), strategy(strategy_), timeout(timeout_) {}
    PtDataAccessLock(const PtDataAccessLock&) = delete;
    PtDataAccessLock& operator=(const PtDataAccessLock&) = delete;
    ~PtDataAccessLock();

    // Takes the lock by the strategy. False without an access object or when already
    // locked; throws std::exception when the strategy gives up.
    bool acquire();
    // As acquire, but never throws: every failure returns false with status
    // STATUS_LOCK_FAILED.
    bool lock();

private:
    // The framework's wait with time-out; it would show the waiting dialog meanwhile.
    bool tryLockTimeout();
    void destroyDialog() noexcept { dialogState = 0; }
};

}  // namespace Ux
