#pragma once
// AnchorSections: the time sections in which the platform stood still, as an ordered set of
// TimeWindows (integer time).
//
// A section, like every window handed to the queries, covers start <= t < end, so a
// section's start marker is its first time and its end marker the first time after it.
// Sections never overlap or touch: inserting a window that overlaps or touches sections
// merges them into one, so [a, b) and [b, c) become [a, c). A window with start >= end
// covers no time; inserting it changes nothing. Iteration yields the sections in increasing
// start (and so increasing end).

#include <cstddef>
#include <vector>

#include "data/TimeWindow.h"

class AnchorSections {
public:
    using const_iterator = std::vector<TimeWindow>::const_iterator;

    AnchorSections() = default;

    const_iterator begin() const noexcept { return sections_.begin(); }
    const_iterator end() const noexcept { return sections_.end(); }
    std::size_t size() const noexcept { return sections_.size(); }
    bool empty() const noexcept { return sections_.empty(); }

    // t lies in a section.
    bool isAnchor(long long t) const;
    // The window lies within one section: s.start <= w.start, w.end <= s.end and
    // w.start < s.end. An empty window {t, t} lies in a section when t does; a window with
    // start > end lies in none.
    bool isInAnchorSection(const TimeWindow& window) const;
    // The start or the end marker of some section lies in the window.
    bool containsAnyAnchorMarker(const TimeWindow& window) const;
    // For some section exactly one of its two markers lies in the window: the window holds
    // the beginning or the end of a stop, not a whole stop.
    bool containsStartXorEndMarkerOfOneSequence(const TimeWindow& window) const;

    void insertSection(const TimeWindow& window);
    void includeAnchorSections(const AnchorSections& other);

    friend bool operator==(const AnchorSections& a, const AnchorSections& b) { return a.sections_ == b.sections_; }
    friend bool operator!=(const AnchorSections& a, const AnchorSections& b) { return !(a == b); }

private:
    // The first section whose end is after t (the only one that can contain t or start
    // after it), or end().
    const_iterator firstEndingAfter(long long t) const;

    std::vector<TimeWindow> sections_;  // ordered by start; disjoint, never touching
};
