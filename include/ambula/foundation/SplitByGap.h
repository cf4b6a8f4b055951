#pragma once
// splitByGap: groups of consecutive items separated by gaps in their keys.
//
// The items are walked in ascending key order; wherever two consecutive keys differ by
// more than `gap` (strictly), the current group closes and the later item starts the next.
// Each group is the set of the items' values; groups come in key order. The last group is
// always appended, so an empty input gives one empty set. Differences are exact, also
// between keys near the ends of the integer range (the largest 64-bit integer marks a
// missing time).

#include <map>
#include <set>
#include <vector>

namespace Ux::Ambula {

// Keys are times (or any 64-bit keys), values the items' indices.
std::vector<std::set<int>> splitByGap(const std::map<long long, int>& items, long long gap);

// Each element is its own key and value.
std::vector<std::set<int>> splitByGap(const std::set<int>& items, int gap);

}  // namespace Ux::Ambula
