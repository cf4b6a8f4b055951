/*
 * Checks that a partial progress passes its own changes to a parent, multiplied by its share,
 * while keeping its own value between 0 and 100. A recording parent sums what it receives, so the
 * totals show clamping, nesting and parallel use.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "core/Progress.h"

TEST(PartialProgress, ForwardsChangesScaledByItsShare) {
    auto parent = std::make_shared<ambula_test::RecordingProgress>();
    PartialProgress part(parent, 0.25);
    part.setProgress(40);
    part.addProgress(10);
    part.setProgress(100);
    part.setProgress(100);  // no change, nothing forwarded
    // The steps to 40, 50 and 100 forward 10, 2.5 and 12.5.
    EXPECT_DOUBLE_EQ(parent->total(), 25.0);
    EXPECT_EQ(parent->adds().size(), 3u);
    EXPECT_DOUBLE_EQ(part.progress(), 100.0);
}

TEST(PartialProgress, ClampsToItsRangeAndIgnoresNaN) {
    auto parent = std::make_shared<ambula_test::RecordingProgress>();
    PartialProgress part(parent, 0.5);
    part.setProgress(250);
    part.addProgress(20);
    part.setProgress(std::nan(""));
    EXPECT_DOUBLE_EQ(parent->total(), 50.0);
    // Clamped to 0, which takes the 50 already forwarded back from the parent.
    part.setProgress(-10);
    EXPECT_DOUBLE_EQ(parent->total(), 0.0);
}

TEST(PartialProgress, NestsAndToleratesAnEmptyParent) {
    auto root = std::make_shared<ambula_test::RecordingProgress>();
    auto mid = std::make_shared<PartialProgress>(root, 0.5);
    PartialProgress leaf(mid, 0.5);
    leaf.setProgress(100);
    // The shares multiply: 100 * 0.5 * 0.5 = 25.
    EXPECT_DOUBLE_EQ(root->total(), 25.0);
    PartialProgress orphan(nullptr, 0.3);
    orphan.setProgress(50);
    EXPECT_DOUBLE_EQ(orphan.progress(), 50.0);
}

TEST(PartialProgress, ParallelAdvancesSumExactly) {
    auto parent = std::make_shared<ambula_test::RecordingProgress>();
    auto part = std::make_shared<PartialProgress>(parent, 0.5);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([part] {
            // 0.125 is a power of two, so 800 additions give exactly 100 in whatever order the
            // threads run.
            for (int i = 0; i < 100; ++i) part->addProgress(0.125);
        });
    for (auto& t : threads) t.join();
    EXPECT_DOUBLE_EQ(part->progress(), 100.0);
    EXPECT_DOUBLE_EQ(parent->total(), 50.0);
}
