/*
 * Guards point data with a timed shared mutex: WRITE takes it exclusively, other modes share it.
 * PtDataAccessLock stands for one acquisition: lock() calls acquire(), which waits, tries once or
 * waits with a timeout according to the strategy, and turns exceptions into a status. The
 * destructor returns the mutex in the mode it was taken.
 */
#include "ux/PtDataAccess.h"

#include <exception>

namespace Ux {

namespace {
struct LockFailed : std::exception {
    const char* what() const noexcept override { return "point data is locked by another user"; }
};
}  // namespace

void PtDataAccess::lock(LockAccessMode mode) {
    if (mode == WRITE) mutex_.lock();
    else mutex_.lock_shared();
}

bool PtDataAccess::tryLock(LockAccessMode mode) { return mode == WRITE ? mutex_.try_lock() : mutex_.try_lock_shared(); }

bool PtDataAccess::tryLockFor(LockAccessMode mode, double timeoutSeconds) {
    // A negative, zero or NaN timeout becomes 0, since the comparison is false for each of them.
    const auto duration = std::chrono::duration<double>(timeoutSeconds > 0.0 ? timeoutSeconds : 0.0);
    const auto wait = std::chrono::duration_cast<std::chrono::steady_clock::duration>(duration);
    return mode == WRITE ? mutex_.try_lock_for(wait) : mutex_.try_lock_shared_for(wait);
}

void PtDataAccess::unlock(LockAccessMode mode) {
    if (mode == WRITE) mutex_.unlock();
    else mutex_.unlock_shared();
}

PtDataAccessLock::~PtDataAccessLock() {
    if (dialogState == 1) destroyDialog();
    if (locked && access) {
        access->unlock(accessMode);
        locked = false;
    }
    auxiliary.reset();
    handle.release();
}

bool PtDataAccessLock::tryLockTimeout() {
    dialogState = 1;
    const bool ok = access->tryLockFor(accessMode, timeout);
    destroyDialog();
    return ok;
}

bool PtDataAccessLock::acquire() {
    // Taking the mutex again from the thread that holds it would be undefined, so a held lock
    // refuses.
    if (access == nullptr || locked) return false;
    switch (strategy) {
        case WAIT:
            access->lock(accessMode);
            break;
        case TRY_ONCE:
            if (!access->tryLock(accessMode)) throw LockFailed();
            break;
        default:
            // The immediate attempt comes first, so an uncontended lock never enters the timed
            // wait or touches the dialog state.
            if (!access->tryLock(accessMode) && !tryLockTimeout()) throw LockFailed();
            break;
    }
    // Set after success alone, because the destructor unlocks on the strength of this flag.
    locked = true;
    return true;
}

bool PtDataAccessLock::lock() {
    bool ok = false;
    try {
        ok = acquire();
    } catch (const std::exception&) {
        ok = false;
    }
    // Callers test only the status, so every failure must leave it set.
    if (!ok) status = STATUS_LOCK_FAILED;
    return ok;
}

}  // namespace Ux
