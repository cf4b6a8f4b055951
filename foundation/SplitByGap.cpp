#include "ambula/foundation/SplitByGap.h"

#include <cstdint>
#include <iterator>
#include <type_traits>

namespace Ux::Ambula {

namespace {

// later - earlier > gap for earlier <= later, without overflow: the difference of two
// signed keys always fits their unsigned type.
template <class Int>
bool exceedsGap(Int earlier, Int later, Int gap) {
    using Unsigned = std::make_unsigned_t<Int>;
    if (gap < 0) return true;
    const Unsigned difference = static_cast<Unsigned>(static_cast<Unsigned>(later) - static_cast<Unsigned>(earlier));
    return difference > static_cast<Unsigned>(gap);
}

// Items is an ordered container; key(item) and value(item) read one element.
template <class Items, class Int, class KeyOf, class ValueOf>
std::vector<std::set<int>> split(const Items& items, Int gap, KeyOf key, ValueOf value) {
    std::vector<std::set<int>> groups;
    std::set<int> group;
    for (auto item = items.begin(); item != items.end(); ++item) {
        if (item != items.begin() && exceedsGap<Int>(key(*std::prev(item)), key(*item), gap)) {
            groups.push_back(std::move(group));
            group.clear();
        }
        group.insert(value(*item));
    }
    groups.push_back(std::move(group));
    return groups;
}

}  // namespace

std::vector<std::set<int>> splitByGap(const std::map<long long, int>& items, long long gap) {
    return split(
        items, gap, [](const auto& item) { return item.first; }, [](const auto& item) { return item.second; });
}

std::vector<std::set<int>> splitByGap(const std::set<int>& items, int gap) {
    return split(
        items, gap, [](int item) { return item; }, [](int item) { return item; });
}

}  // namespace Ux::Ambula
