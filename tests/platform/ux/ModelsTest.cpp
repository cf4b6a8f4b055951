/*
 * Checks the shared Models object from many threads, its log with an attached sink, and the guard
 * that makes a model context current. The object outlives each test, so the log test clears the
 * log before and after and detaches its sink.
 */
#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "ux/Models.h"

TEST(Models, InstanceIsOneObjectForAllThreads) {
    // Each thread writes only its own slot, so the vector needs no lock.
    std::vector<Ux::Models*> seen(16, nullptr);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&seen, i] { seen[i] = Ux::Models::instance(); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(std::set<Ux::Models*>(seen.begin(), seen.end()).size(), 1u);
    EXPECT_EQ(seen[0], Ux::Models::instance());
}

TEST(Models, LogRecordsEntriesFromManyThreadsAndFeedsTheSink) {
    Ux::Models* models = Ux::Models::instance();
    models->clearLog();
    std::atomic<int> sunk{0};
    models->setLogSink([&](const Ux::LogEntry&) { sunk.fetch_add(1); });
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([models] {
            for (int i = 0; i < 100; ++i) models->appendLogMsgExt(L"message", 5, L"File", 12, L"f");
        });
    for (auto& t : threads) t.join();
    // The sink refers to the local counter and must be detached before that counter goes out of
    // scope.
    models->setLogSink({});
    const auto entries = models->logEntries();
    ASSERT_EQ(entries.size(), 800u);
    EXPECT_EQ(sunk.load(), 800);
    EXPECT_EQ(entries[0].message, Kv_1_1::String(L"message"));
    EXPECT_EQ(entries[0].level, 5);
    EXPECT_EQ(entries[0].line, 12u);
    models->clearLog();
}

TEST(AllocMain, MakesTheContextCurrentUntilReleased) {
    EXPECT_EQ(Ux::ModelContext::current(), nullptr);
    auto context = Kv_1_1::makeSmart<Ux::ModelContext>();
    {
        Ux::AllocMain guard(context);
        EXPECT_EQ(Ux::ModelContext::current(), context.get());
        // One reference is the local pointer's, the other is held through the guard.
        EXPECT_EQ(context->refCount(), 2);
    }
    EXPECT_EQ(Ux::ModelContext::current(), nullptr);
    EXPECT_EQ(context->refCount(), 1);
}
