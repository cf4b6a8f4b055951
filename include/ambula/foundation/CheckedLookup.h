#pragma once
// Lookups of map entries that must exist. A missing key raises std::out_of_range with the
// text the host has always shown for it ("invalid map<K, T> key", "invalid
// unordered_map<K, T> key"), independent of the standard library's own wording of at().

#include <map>
#include <stdexcept>
#include <unordered_map>

namespace Ux::Ambula {

namespace checked_lookup_detail {
// Keeps the key argument out of template deduction, so that a key of a convertible type
// (an int literal for a map keyed by long long) finds the map's own key type.
template <class T>
struct KeyOf {
    using type = T;
};

template <class Map>
auto& at(Map& map, const typename Map::key_type& key, const char* what) {
    const auto it = map.find(key);
    if (it == map.end()) throw std::out_of_range(what);
    return it->second;
}
}  // namespace checked_lookup_detail

template <class K, class V, class Compare, class Alloc>
V& checkedAt(std::map<K, V, Compare, Alloc>& map, const typename checked_lookup_detail::KeyOf<K>::type& key) {
    return checked_lookup_detail::at(map, key, "invalid map<K, T> key");
}

template <class K, class V, class Compare, class Alloc>
const V& checkedAt(const std::map<K, V, Compare, Alloc>& map,
                   const typename checked_lookup_detail::KeyOf<K>::type& key) {
    return checked_lookup_detail::at(map, key, "invalid map<K, T> key");
}

template <class K, class V, class Hash, class Equal, class Alloc>
V& checkedAt(std::unordered_map<K, V, Hash, Equal, Alloc>& map,
             const typename checked_lookup_detail::KeyOf<K>::type& key) {
    return checked_lookup_detail::at(map, key, "invalid unordered_map<K, T> key");
}

template <class K, class V, class Hash, class Equal, class Alloc>
const V& checkedAt(const std::unordered_map<K, V, Hash, Equal, Alloc>& map,
                   const typename checked_lookup_detail::KeyOf<K>::type& key) {
    return checked_lookup_detail::at(map, key, "invalid unordered_map<K, T> key");
}

}  // namespace Ux::Ambula
