/*
 * Checks parallelFor, parallelForEach and parallelReduce on oneTBB, together with the SerialLoops
 * scope that makes them run inline on the calling thread. Results are compared with a serial run
 * or a known formula, and visits are counted so that a skipped or repeated index shows. Several
 * tests repeat their work under different global_control limits to vary the number of threads.
 * Loop bodies write to atomics or to the slot of their own index or item, which is why the plain
 * vectors need no lock.
 */
#include "ambula/foundation/ParallelFor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <list>
#include <numeric>
#include <stdexcept>
#include <thread>
#include <vector>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/concurrent_unordered_map.h>
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/partitioner.h>

using Ux::Ambula::parallelFor;
using Ux::Ambula::parallelForEach;
using Ux::Ambula::parallelReduce;
using Ux::Ambula::SerialLoops;

TEST(ParallelFor, EveryIndexRunsOnceAndResultsMatchASerialRun) {
    for (const std::size_t threads : {1u, 2u, 8u}) {
        // The limit holds while this object lives, so each pass of the loop runs under its own
        // thread count.
        const tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
        std::vector<double> input(10000);
        std::iota(input.begin(), input.end(), 0.5);
        std::vector<double> output(input.size(), 0.0);
        // Atomic, because an index wrongly run twice could be counted by two threads at the same
        // moment.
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
                                 // Only the chunk that contains 537 throws. The exception has to
                                 // reach the caller as std::out_of_range, not wrapped or replaced
                                 // by a general type.
                                 for (int i = range.begin(); i != range.end(); ++i)
                                     if (i == 537) throw std::out_of_range("537");
                             }),
                 std::out_of_range);
}

TEST(ParallelFor, ACancelledContextStopsTheTasksNotYetStarted) {
    // With at most two threads, few chunks can already be running when the first one cancels the
    // group.
    const tbb::global_control limit(tbb::global_control::max_allowed_parallelism, 2);
    tbb::task_group_context context;
    std::atomic<int> ran{0};
    parallelFor(
        tbb::blocked_range<int>(0, 10000, 1),
        [&](const tbb::blocked_range<int>& range) {
            // Adds the indices covered, not the number of calls, so the total can be compared with
            // the length of the range.
            ran += static_cast<int>(range.size());
            context.cancel_group_execution();
        },
        context);
    EXPECT_TRUE(context.is_group_execution_cancelled());
    // The exact total depends on scheduling. Only the fact that some indices were left out is
    // certain.
    EXPECT_LT(ran.load(), 10000);
}

TEST(ParallelFor, IndexFormVisitsEveryIndexOfItsInterval) {
    struct Case {
        int first, last;
    };
    // Besides ordinary and negative starts, the cases include a single index, an empty interval (4
    // to 4) and a reversed one (9 to 3). The last two must run nothing.
    for (const Case c : {Case{0, 1000}, Case{-7, 13}, Case{5, 6}, Case{4, 4}, Case{9, 3}}) {
        // Slots are shifted by 50, so indices -50 to 1049 fit into 1100 entries and visits outside
        // the interval are seen too. Index -7, for example, lands in slot 43.
        std::vector<std::atomic<int>> visits(1100);
        std::vector<int> written(visits.size(), 0);
        parallelFor(c.first, c.last, [&](int i) {
            visits[static_cast<std::size_t>(i + 50)].fetch_add(1);
            written[static_cast<std::size_t>(i + 50)] = 2 * i;
        });
        for (int i = -50; i < 1050; ++i) {
            const int expected = (i >= c.first && i < c.last) ? 1 : 0;
            ASSERT_EQ(visits[static_cast<std::size_t>(i + 50)].load(), expected)
                << c.first << ' ' << c.last << ' ' << i;
            // A visited index holds twice its value, so slot 43 holds -14 in the second case, and
            // an unvisited one must still hold 0.
            ASSERT_EQ(written[static_cast<std::size_t>(i + 50)], expected * 2 * i);
        }
    }
}

TEST(ParallelFor, PartitionerAndContextReachTheLoop) {
    tbb::task_group_context context;
    std::vector<int> size(64, 0);
    parallelFor(
        tbb::blocked_range<std::size_t>(0, size.size(), 1),
        [&](const tbb::blocked_range<std::size_t>& range) {
            // Each index records the size of the range it was run in, which reveals how far the
            // loop was split.
            for (std::size_t i = range.begin(); i != range.end(); ++i) size[i] = static_cast<int>(range.size());
        },
        tbb::simple_partitioner(), context);
    // A simple partitioner splits down to the grain size.
    for (const int s : size) EXPECT_EQ(s, 1);
}

TEST(ParallelForEach, EveryItemOfRandomAccessAndForwardContainersRunsOnce) {
    for (const std::size_t threads : {1u, 4u}) {
        const tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
        std::vector<int> items(5000);
        std::iota(items.begin(), items.end(), 1);
        // The items start at 1 and are distinct, so each writes its own slot and slot 0 stays
        // unused.
        std::vector<long> squares(items.size() + 1, 0);
        parallelForEach(items.begin(), items.end(),
                        [&](const int& v) { squares[static_cast<std::size_t>(v)] = static_cast<long>(v) * v; });
        for (std::size_t v = 1; v < squares.size(); ++v) ASSERT_EQ(squares[v], static_cast<long>(v * v));

        tbb::concurrent_unordered_map<int, long> map;
        for (int v : items) map.emplace(v, 0);
        // The body changes the mapped value through its reference, so the loop must pass the map's
        // own elements and not copies. Key 5, for example, ends with 15.
        parallelForEach(map.begin(), map.end(), [](auto& entry) { entry.second = 3L * entry.first; });
        for (const auto& [key, value] : map) ASSERT_EQ(value, 3L * key);

        // A list offers no random access, so the items have to be reached by stepping the
        // iterator.
        std::list<int> list(items.begin(), items.end());
        std::vector<std::atomic<int>> visits(items.size() + 1);
        parallelForEach(list.begin(), list.end(), [&](int v) { visits[static_cast<std::size_t>(v)].fetch_add(1); });
        for (std::size_t v = 1; v < visits.size(); ++v) ASSERT_EQ(visits[v].load(), 1);
    }
}

TEST(ParallelReduce, ResultsMatchASerialRunForAnyThreadCount) {
    std::vector<std::size_t> values(20000);
    // The remainders repeat after 10007 entries, so the maximum 10006 occurs twice, at index 1040
    // and at 11047. That makes the rule for equal maxima matter.
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = (i * 7919) % 10007;
    struct Best {
        std::size_t value = 0;
        // As the identity this index loses every tie, so a real entry of value 0 replaces it.
        std::size_t index = SIZE_MAX;
    };
    std::size_t serialSum = 0;
    Best serialBest;
    for (std::size_t i = 0; i < values.size(); ++i) {
        serialSum += values[i];
        // The strict comparison keeps the earlier of two equal maxima, which is the result the
        // parallel version has to match.
        if (values[i] > serialBest.value) serialBest = Best{values[i], i};
    }
    for (const std::size_t threads : {1u, 2u, 8u}) {
        const tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
        const std::size_t sum = parallelReduce(
            tbb::blocked_range<std::size_t>(0, values.size(), 8), std::size_t(0),
            [&](const tbb::blocked_range<std::size_t>& r, std::size_t s) {
                // Continues from the s passed in, because one accumulator may be carried through
                // several subranges. Starting from 0 here would lose earlier parts.
                for (std::size_t i = r.begin(); i != r.end(); ++i) s += values[i];
                return s;
            },
            [](std::size_t a, std::size_t b) { return a + b; });
        EXPECT_EQ(sum, serialSum);
        // A value with members, the first of equal maxima kept whichever part finds it.
        const Best best = parallelReduce(
            tbb::blocked_range<std::size_t>(0, values.size(), 8), Best{},
            [&](const tbb::blocked_range<std::size_t>& r, Best b) {
                for (std::size_t i = r.begin(); i != r.end(); ++i)
                    if (values[i] > b.value || (values[i] == b.value && i < b.index)) b = Best{values[i], i};
                return b;
            },
            [](const Best& x, const Best& y) {
                // When one part reports 10006 at 11047 and another at 1040, the smaller index
                // wins, whatever the split.
                return (x.value > y.value || (x.value == y.value && x.index < y.index)) ? x : y;
            });
        EXPECT_EQ(best.value, serialBest.value);
        EXPECT_EQ(best.index, serialBest.index);
    }
}

TEST(ParallelReduce, AnEmptyRangeGivesTheIdentityAndAnExceptionLeavesTheLoop) {
    const auto sum = [](const tbb::blocked_range<int>& r, long s) {
        for (int i = r.begin(); i != r.end(); ++i) {
            if (i == 777) throw std::out_of_range("777");
            s += i;
        }
        return s;
    };
    const auto add = [](long a, long b) { return a + b; };
    // The range is empty, so no element is added and the identity 42 comes back unchanged.
    EXPECT_EQ(parallelReduce(tbb::blocked_range<int>(5, 5), 42L, sum, add), 42L);
    EXPECT_THROW(parallelReduce(tbb::blocked_range<int>(0, 5000), 0L, sum, add), std::out_of_range);
}

// Inside a scope, every form of loop runs its body once over the whole range on the thread
// that opened the scope, also when that thread is a worker of an outer loop; scopes nest and
// the thread's loops are parallel again after the last one closes.
TEST(SerialLoops, LoopsInsideAnItemRunOnItsThreadInOneCallAndScopesRestore) {
    const tbb::global_control limit(tbb::global_control::max_allowed_parallelism, 8);
    constexpr int items = 64;
    std::vector<int> calls(items, 0), otherThread(items, 0), visited(items, 0);
    std::vector<long> sums(items, 0);
    // Holds char instead of bool because std::vector<bool> packs neighbouring items into shared
    // bytes, which several threads must not write at once.
    std::vector<char> restored(items, 0);
    parallelFor(0, items, [&](int item) {
        // The thread that runs the item is noted here, and every loop inside the scope must stay
        // on it.
        const std::thread::id self = std::this_thread::get_id();
        const auto note = [&] {
            ++calls[static_cast<std::size_t>(item)];
            if (std::this_thread::get_id() != self) ++otherThread[static_cast<std::size_t>(item)];
        };
        {
            const SerialLoops serial;
            // Grain size 1 would allow up to 1000 separate calls, so a single call shows that the
            // range was not split.
            parallelFor(tbb::blocked_range<int>(0, 1000, 1), [&](const tbb::blocked_range<int>& r) {
                note();
                visited[static_cast<std::size_t>(item)] += static_cast<int>(r.size());
            });
            {
                // Closing this nested scope must leave the outer one in force, which the two loops
                // after it depend on.
                const SerialLoops inner;
                parallelFor(0, 1000, [&](int i) {
                    // The index form calls its body for each index, so only index 0 is noted to
                    // count the loop once.
                    if (i == 0) note();
                });
            }
            const std::list<int> list(100, 1);
            parallelForEach(list.begin(), list.end(), [&](int) {
                if (std::this_thread::get_id() != self) ++otherThread[static_cast<std::size_t>(item)];
            });
            sums[static_cast<std::size_t>(item)] = parallelReduce(
                tbb::blocked_range<int>(0, 1000, 1), 0L,
                [&](const tbb::blocked_range<int>& r, long s) {
                    note();
                    for (int i = r.begin(); i != r.end(); ++i) s += i;
                    return s;
                },
                [](long a, long b) { return a + b; });
        }
        // Read after the outer scope has closed, still on the item's own thread.
        restored[static_cast<std::size_t>(item)] = !Ux::Ambula::parallel_detail::serialOnThisThread();
    });
    for (std::size_t item = 0; item < static_cast<std::size_t>(items); ++item) {
        // One call each from the range loop, the index loop and the reduction. The list loop
        // checks only its thread.
        EXPECT_EQ(calls[item], 3) << item;
        EXPECT_EQ(otherThread[item], 0) << item;
        EXPECT_EQ(visited[item], 1000) << item;
        // The sum of 0 to 999 is 999 * 1000 / 2 = 499500.
        EXPECT_EQ(sums[item], 499500L) << item;
        EXPECT_TRUE(restored[item]) << item;
    }
}

TEST(SerialLoops, AnExceptionLeavesTheInlineLoopAndTheScope) {
    {
        const SerialLoops serial;
        EXPECT_THROW(parallelFor(0, 100,
                                 [](int i) {
                                     if (i == 37) throw std::out_of_range("37");
                                 }),
                     std::out_of_range);
        // The exception ends the loop but not the scope, which lasts until the closing brace
        // below.
        EXPECT_TRUE(Ux::Ambula::parallel_detail::serialOnThisThread());
    }
    EXPECT_FALSE(Ux::Ambula::parallel_detail::serialOnThisThread());
}
