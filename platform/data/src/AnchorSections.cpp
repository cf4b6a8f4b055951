/*
 * Keeps time windows as a sorted list of disjoint sections and answers by binary search how a time
 * or a window lies relative to them. The queries rely on the order that insertSection maintains:
 * starts and ends both ascend, and neighbours neither overlap nor touch.
 */
#include "data/AnchorSections.h"

#include <algorithm>

AnchorSections::const_iterator AnchorSections::firstEndingAfter(long long t) const {
    // Sections act as half-open: with [10, 20) and [30, 40), t = 20 skips the first and yields the
    // second, so 20 is no anchor.
    return std::upper_bound(sections_.begin(), sections_.end(), t,
                            [](long long time, const TimeWindow& s) { return time < s.end; });
}

bool AnchorSections::isAnchor(long long t) const {
    const auto it = firstEndingAfter(t);
    return it != sections_.end() && it->start <= t;
}

bool AnchorSections::isInAnchorSection(const TimeWindow& window) const {
    if (window.start > window.end) return false;
    const auto it = firstEndingAfter(window.start);
    return it != sections_.end() && it->start <= window.start && window.end <= it->end;
}

bool AnchorSections::containsAnyAnchorMarker(const TimeWindow& window) const {
    // Markers run s0 < e0 < s1 < e1 < ...; the first section ending at or after the
    // window's start holds the first marker that can lie in the window.
    auto it = std::lower_bound(sections_.begin(), sections_.end(), window.start,
                               [](const TimeWindow& s, long long time) { return s.end < time; });
    if (it == sections_.end()) return false;
    return window.contains(it->start) || window.contains(it->end);
}

bool AnchorSections::containsStartXorEndMarkerOfOneSequence(const TimeWindow& window) const {
    auto it = std::lower_bound(sections_.begin(), sections_.end(), window.start,
                               [](const TimeWindow& s, long long time) { return s.end < time; });
    for (; it != sections_.end() && it->start < window.end; ++it) {
        if (window.contains(it->start) != window.contains(it->end)) return true;
    }
    return false;
}

void AnchorSections::insertSection(const TimeWindow& window) {
    // Empty and reversed windows are dropped, so no section without a duration gets into the list.
    if (window.start >= window.end) return;
    // Sections that overlap or touch the window: end >= window.start and start <= window.end.
    const auto first = std::lower_bound(sections_.begin(), sections_.end(), window.start,
                                        [](const TimeWindow& s, long long time) { return s.end < time; });
    auto last = first;
    TimeWindow merged = window;
    // Touching counts as overlap: inserting 20..30 into 10..20 and 30..40 absorbs both and leaves
    // 10..40.
    while (last != sections_.end() && last->start <= window.end) {
        merged.start = std::min(merged.start, last->start);
        merged.end = std::max(merged.end, last->end);
        ++last;
    }
    const auto at = sections_.erase(first, last);
    sections_.insert(at, merged);
}

void AnchorSections::includeAnchorSections(const AnchorSections& other) {
    // insertSection erases and reinserts elements, which would invalidate the loop's iterators if
    // both were the same object.
    if (&other == this) return;
    for (const TimeWindow& window : other) insertSection(window);
}
