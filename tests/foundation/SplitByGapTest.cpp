/*
 * Checks how splitByGap cuts ordered items into groups, for a map from key to value and for a set
 * whose elements serve as both. A new group starts where the step from one key to the next is
 * larger than the gap, so a step equal to the gap does not split. The groups come in key order,
 * and empty input gives one empty group.
 */
#include "ambula/foundation/SplitByGap.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>

namespace {

using Groups = std::vector<std::set<int>>;
constexpr long long kMinTime = INT64_MIN;
constexpr long long kMaxTime = INT64_MAX;

// Keys decide where to cut and the groups hold values: for keys 0, 1, 5, 6 and gap 1 the step 5 -
// 1 = 4 cuts. From -1 to the largest key the difference is 2^63, one more than the type holds, and
// must still count as above the gap.
TEST(SplitByGap, MapFormGroupsTheValuesOfItemsBetweenGaps) {
    const struct {
        const char* name;
        std::map<long long, int> items;
        long long gap;
        Groups expected;
    } cases[] = {
        {"two groups", {{0, 10}, {1, 11}, {5, 15}, {6, 16}}, 1, {{10, 11}, {15, 16}}},
        {"gap covers all", {{0, 10}, {1, 11}, {5, 15}, {6, 16}}, 4, {{10, 11, 15, 16}}},
        {"difference equal to the gap", {{0, 1}, {2, 2}}, 2, {{1, 2}}},
        {"empty input", {}, 5, {{}}},
        {"one item", {{42, 7}}, 0, {{7}}},
        {"every difference above the gap", {{0, 3}, {2, 2}, {4, 1}}, 1, {{3}, {2}, {1}}},
        {"negative gap", {{0, 3}, {1, 2}}, -1, {{3}, {2}}},
        {"shared values merge", {{0, 5}, {1, 5}, {9, 5}}, 1, {{5}, {5}}},
        // The largest 64-bit integer marks a missing time; differences to it must not wrap.
        {"from the smallest to the largest key", {{kMinTime, 1}, {kMaxTime, 2}}, kMaxTime, {{1}, {2}}},
        {"from -1 to the largest key", {{-1, 1}, {kMaxTime, 2}}, kMaxTime, {{1}, {2}}},
        {"from 0 to the largest key", {{0, 1}, {kMaxTime, 2}}, kMaxTime, {{1, 2}}},
        {"next to the largest key", {{kMaxTime - 1, 1}, {kMaxTime, 2}}, 0, {{1}, {2}}},
        {"missing time after real times", {{1000, 1}, {1100, 2}, {kMaxTime, 3}}, 200, {{1, 2}, {3}}},
    };
    for (const auto& c : cases) EXPECT_EQ(Ux::Ambula::splitByGap(c.items, c.gap), c.expected) << c.name;
}

TEST(SplitByGap, SetFormTreatsEachElementAsKeyAndValue) {
    const struct {
        const char* name;
        std::set<int> items;
        int gap;
        Groups expected;
    } cases[] = {
        {"two groups", {0, 1, 5, 6}, 1, {{0, 1}, {5, 6}}},
        {"gap of two", {1, 3, 6, 7, 10}, 2, {{1, 3}, {6, 7}, {10}}},
        {"empty input", {}, 2, {{}}},
        {"from the smallest to the largest int", {INT_MIN, INT_MAX}, INT_MAX, {{INT_MIN}, {INT_MAX}}},
        {"from 0 to the largest int", {0, INT_MAX}, INT_MAX, {{0, INT_MAX}}},
    };
    for (const auto& c : cases) EXPECT_EQ(Ux::Ambula::splitByGap(c.items, c.gap), c.expected) << c.name;
}

}  // namespace
