/*
 * Checks the lock object that guards shared data: how it reports failure, how readers share, how
 * its wait modes behave on busy data, and that its destructor releases the data. A helper thread
 * plays the competing writer and holds the data until told to let go. Handshakes through a
 * condition variable make sure the data is really busy before a test tries to lock it.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "ux/PtDataAccess.h"

using Ux::PtDataAccess;
using Ux::PtDataAccessLock;

TEST(PtDataAccessLock, NullAccessFailsWithStatus) {
    PtDataAccessLock lock(nullptr, PtDataAccess::READ, PtDataAccessLock::TRY_THEN_WAIT, 5.0);
    EXPECT_FALSE(lock.lock());
    EXPECT_EQ(lock.status, PtDataAccessLock::STATUS_LOCK_FAILED);
    EXPECT_FALSE(lock.locked);
}

TEST(PtDataAccessLock, ReadersShareTheData) {
    PtDataAccess access;
    PtDataAccessLock a(&access, PtDataAccess::READ, PtDataAccessLock::TRY_ONCE, 0.0);
    PtDataAccessLock b(&access, PtDataAccess::READ, PtDataAccessLock::TRY_ONCE, 0.0);
    EXPECT_TRUE(a.lock());
    EXPECT_TRUE(b.lock());
    EXPECT_EQ(a.status, 0);
    EXPECT_EQ(b.status, 0);
}

TEST(PtDataAccessLock, LockingTwiceFailsWithStatus) {
    PtDataAccess access;
    PtDataAccessLock lock(&access, PtDataAccess::READ, PtDataAccessLock::WAIT, 0.0);
    EXPECT_TRUE(lock.lock());
    EXPECT_FALSE(lock.lock());
    EXPECT_EQ(lock.status, PtDataAccessLock::STATUS_LOCK_FAILED);
    // The failed second call must not drop the lock gained by the first.
    EXPECT_TRUE(lock.locked);
}

namespace {
// Another user who holds the data for writing until told to let go.
class Writer {
public:
    // Returns only once the thread holds the write lock, so a test finds the data busy right after
    // construction.
    explicit Writer(PtDataAccess& access) : access_(access), thread_([this] { run(); }) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return holding_; });
    }
    ~Writer() {
        letGo();
        // The thread uses this object's members, so it must have ended before they are destroyed.
        // Letting go first keeps the join from waiting forever.
        thread_.join();
    }
    void letGo() {
        std::lock_guard<std::mutex> lock(mutex_);
        release_ = true;
        changed_.notify_all();
    }

private:
    void run() {
        access_.lock(PtDataAccess::WRITE);
        std::unique_lock<std::mutex> lock(mutex_);
        holding_ = true;
        changed_.notify_all();
        // Waiting gives up mutex_, which lets letGo() take it and set the flag. The predicate also
        // covers a release requested before the wait began.
        changed_.wait(lock, [this] { return release_; });
        access_.unlock(PtDataAccess::WRITE);
    }
    PtDataAccess& access_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool holding_ = false;
    bool release_ = false;
    // Declared last because members are initialized in this order: the thread starts at once and
    // uses the mutex, the condition and both flags.
    std::thread thread_;
};
}  // namespace

TEST(PtDataAccessLock, TryOnceAndTimeoutFailOnBusyData) {
    PtDataAccess access;
    Writer writer(access);
    PtDataAccessLock tryOnce(&access, PtDataAccess::READ, PtDataAccessLock::TRY_ONCE, 0.0);
    // On busy data acquire() throws, while lock() returns false and sets the status.
    EXPECT_THROW(tryOnce.acquire(), std::exception);
    EXPECT_FALSE(tryOnce.lock());
    EXPECT_EQ(tryOnce.status, PtDataAccessLock::STATUS_LOCK_FAILED);

    // The writer keeps the data until the end of the test, so the 0.05 second wait is bound to run
    // out.
    PtDataAccessLock timed(&access, PtDataAccess::READ, PtDataAccessLock::TRY_THEN_WAIT, 0.05);
    EXPECT_FALSE(timed.lock());
    EXPECT_EQ(timed.status, PtDataAccessLock::STATUS_LOCK_FAILED);
    EXPECT_EQ(timed.dialogState, 0);
}

TEST(PtDataAccessLock, TimedWaitSucceedsWhenTheWriterFinishes) {
    PtDataAccess access;
    Writer writer(access);
    std::thread letGo([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        writer.letGo();
    });
    // The limit of 30 seconds is far above the 20 ms delay, so a slow machine doesn't turn this
    // into a timeout.
    PtDataAccessLock timed(&access, PtDataAccess::READ, PtDataAccessLock::TRY_THEN_WAIT, 30.0);
    EXPECT_TRUE(timed.lock());
    EXPECT_EQ(timed.status, 0);
    letGo.join();
}

TEST(PtDataAccessLock, DestructorReleasesTheData) {
    PtDataAccess access;
    {
        PtDataAccessLock writer(&access, PtDataAccess::WRITE, PtDataAccessLock::WAIT, 0.0);
        EXPECT_TRUE(writer.lock());
        // Starts as true so that the check passes only if the other thread's attempt was really
        // refused.
        bool readable = true;
        std::thread reader([&] {
            readable = access.tryLock(PtDataAccess::READ);
            if (readable) access.unlock(PtDataAccess::READ);
        });
        reader.join();
        EXPECT_FALSE(readable);
    }
    // Write access needs the data to be free of other holders, so success shows that the
    // destructor let go.
    EXPECT_TRUE(access.tryLock(PtDataAccess::WRITE));
    access.unlock(PtDataAccess::WRITE);
}
