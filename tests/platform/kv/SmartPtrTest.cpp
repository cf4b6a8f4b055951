/*
 * Verifies the reference counting behind SmartPtr: copies raise the count, moves pass it on, and
 * the last release deletes the object once. A helper node reports its destruction to counters
 * outside itself, which the tests read after the object is gone.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "kv/SmartPtr.h"

namespace {

struct Counted : Kv_1_1::BaseNode {
    explicit Counted(std::atomic<int>& destroyed, std::atomic<std::uint32_t>* countAtDeath = nullptr)
        : destroyed_(destroyed), countAtDeath_(countAtDeath) {}
    ~Counted() override {
        // Reads the count during destruction, which shows that the dead stamp is written before
        // the delete.
        if (countAtDeath_) countAtDeath_->store(static_cast<std::uint32_t>(refCount()));
        destroyed_.fetch_add(1);
    }
    std::atomic<int>& destroyed_;
    std::atomic<std::uint32_t>* countAtDeath_;
};

}  // namespace

TEST(SmartPtr, LastReleaseStampsTheCountAndDeletesOnce) {
    std::atomic<int> destroyed{0};
    std::atomic<std::uint32_t> countAtDeath{0};
    {
        Kv_1_1::SmartPtr<Counted> a(new Counted(destroyed, &countAtDeath));
        Kv_1_1::SmartPtr<Counted> b = a;
        EXPECT_EQ(a->refCount(), 2);
        // Drops the count from 2 to 1 and empties this handle; the object lives until b leaves
        // scope.
        a.release();
        EXPECT_FALSE(a);
        EXPECT_EQ(destroyed.load(), 0);
    }
    EXPECT_EQ(destroyed.load(), 1);
    EXPECT_EQ(countAtDeath.load(), Kv_1_1::BaseNode::DEAD_STAMP);
}

TEST(SmartPtr, ReleasingANullHandleDoesNothing) {
    Kv_1_1::SmartPtr<Counted> p;
    p.release();
    p.release();
    EXPECT_FALSE(p);
}

TEST(SmartPtr, ManyThreadsSharingOneObjectDestroyItExactlyOnce) {
    for (int round = 0; round < 20; ++round) {
        std::atomic<int> destroyed{0};
        auto shared = Kv_1_1::makeSmart<Counted>(destroyed);
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t) {
            // The capture copies the handle in the starting thread, so each worker owns a
            // reference before it runs. The lambda is mutable because release changes that copy.
            threads.emplace_back([copy = shared]() mutable {
                for (int i = 0; i < 2000; ++i) {
                    Kv_1_1::SmartPtr<Counted> local = copy;
                    // The copy above adds one reference and the move hands it over, so each pass
                    // must take off exactly one.
                    Kv_1_1::SmartPtr<Counted> moved = std::move(local);
                }
                copy.release();
            });
        }
        // Released before the joins, so that the final release can fall in a worker while others
        // are still counting.
        shared.release();
        for (auto& t : threads) t.join();
        EXPECT_EQ(destroyed.load(), 1);
    }
}

TEST(SmartPtr, ConvertsToBaseAndAssignsSafelyToItself) {
    std::atomic<int> destroyed{0};
    Kv_1_1::SmartPtr<Counted> p = Kv_1_1::makeSmart<Counted>(destroyed);
    Kv_1_1::SmartPtr<const Kv_1_1::BaseNode> base = p;
    EXPECT_EQ(p->refCount(), 2);
    auto& alias = p;
    p = alias;
    // Self-assignment must neither drop nor leak a reference: p and base remain the two owners.
    EXPECT_EQ(p->refCount(), 2);
    p.release();
    // The last owner is a handle to the const base, so the derived destructor runs through the
    // virtual one.
    base.release();
    EXPECT_EQ(destroyed.load(), 1);
}
