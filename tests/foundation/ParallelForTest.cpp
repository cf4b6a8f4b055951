#include "ambula/foundation/ParallelFor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <numeric>
#include <stdexcept>
#include <vector>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/global_control.h>

using Ux::Ambula::parallelFor;

TEST(ParallelFor, EveryIndexRunsOnceAndResultsMatchASerialRun) {
    for (const std::size_t threads : {1u, 2u, 8u}) {
        const tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
        std::vector<double> input(10000);
        std::iota(input.begin(), input.end(), 0.5);
        std::vector<double> output(input.size(), 0.0);
        std::vector<std::atomic<int>> visits(input.size());
        parallelFor(tbb::blocked_range<std::size_t>(0, input.size(), 16), [&](const auto& range) {
            for (std::size_t i = range.begin(); i != range.end(); ++i) {
                output[i] = input[i] * input[i];
                visits[i].fetch_add(1);
            }
        });
        for (std::size_t i = 0; i < input.size(); ++i) {
            ASSERT_EQ(visits[i].load(), 1) << i;
            ASSERT_EQ(output[i], input[i] * input[i]) << i;
        }
    }
}

TEST(ParallelFor, AnExceptionLeavesTheLoopWithItsOwnType) {
    EXPECT_THROW(parallelFor(tbb::blocked_range<int>(0, 1000),
                             [](const tbb::blocked_range<int>& range) {
                                 for (int i = range.begin(); i != range.end(); ++i)
                                     if (i == 537) throw std::out_of_range("537");
                             }),
                 std::out_of_range);
}

TEST(ParallelFor, ACancelledContextStopsTheTasksNotYetStarted) {
    const tbb::global_control limit(tbb::global_control::max_allowed_parallelism, 2);
    tbb::task_group_context context;
    std::atomic<int> ran{0};
    parallelFor(
        tbb::blocked_range<int>(0, 10000, 1),
        [&](const tbb::blocked_range<int>& range) {
            ran += static_cast<int>(range.size());
            context.cancel_group_execution();
        },
        context);
    EXPECT_TRUE(context.is_group_execution_cancelled());
    EXPECT_LT(ran.load(), 10000);
}
