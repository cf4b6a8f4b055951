/*
 * Checks a set of time sections that merges windows as they are inserted and answers questions
 * about times and windows. Hand-written tables fix the edge cases first, then random sets are
 * compared with a plain bitmap of covered times. Windows are half-open, [start, end), throughout,
 * and that decides most of the borderline answers. A marker is the start or end time of a merged
 * section, so the queries depend on the merging being right.
 */
#include <gtest/gtest.h>

#include <bitset>
#include <random>
#include <vector>

#include "data/AnchorSections.h"

namespace {

std::vector<TimeWindow> windows(const AnchorSections& sections) { return {sections.begin(), sections.end()}; }

// Inserts one window at a time in the given order, so a case can choose which sections already
// exist when a later window arrives.
AnchorSections make(const std::vector<TimeWindow>& ws) {
    AnchorSections sections;
    for (const TimeWindow& w : ws) sections.insertSection(w);
    return sections;
}

}  // namespace

TEST(AnchorSections, InsertingMergesOverlappingAndTouchingWindows) {
    struct Case {
        const char* what;
        std::vector<TimeWindow> inserted;
        std::vector<TimeWindow> expected;
    };
    // {0, 10} and {10, 20} leave no time uncovered and become one, while time 10 is missing
    // between {0, 10} and {11, 20}. In "covering several", {1, 9} reaches into all three earlier
    // sections, and the union runs from 0 to 10.
    const std::vector<Case> cases = {
        {"disjoint, in any order", {{20, 30}, {0, 10}}, {{0, 10}, {20, 30}}},
        {"overlapping", {{0, 10}, {5, 15}}, {{0, 15}}},
        {"touching", {{0, 10}, {10, 20}}, {{0, 20}}},
        {"one unit apart", {{0, 10}, {11, 20}}, {{0, 10}, {11, 20}}},
        {"covering several", {{0, 2}, {4, 6}, {8, 10}, {1, 9}}, {{0, 10}}},
        {"inside one", {{0, 10}, {3, 4}}, {{0, 10}}},
        {"bridging two", {{0, 10}, {20, 30}, {10, 20}}, {{0, 30}}},
        {"empty and inverted windows", {{5, 5}, {9, 3}, {0, 1}}, {{0, 1}}},
        {"open start", {{TimeWindow::OPEN_START, 0}, {-5, 3}}, {{TimeWindow::OPEN_START, 3}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(windows(make(c.inserted)), c.expected);
    }
}

TEST(AnchorSections, QueriesOnTwoSections) {
    const AnchorSections sections = make({{10, 20}, {30, 40}});
    struct Case {
        TimeWindow w;
        // anyMarker asks for a start or end of any section inside w; oneMarker asks for a section
        // that has exactly one of its two markers inside w.
        bool in, anyMarker, oneMarker;
    };
    const std::vector<Case> cases = {
        // window        in a section  a marker  start xor end of one section
        {{12, 18}, true, false, false},
        {{10, 20}, true, true, true},    // holds the start; the end marker 20 lies outside [10, 20)
        {{10, 21}, false, true, false},  // both markers of the first section
        {{5, 15}, false, true, true},    // the start of a stop
        {{15, 25}, false, true, true},   // its end
        {{20, 30}, false, true, true},   // the first stop's end marker, not yet the second's start
        {{20, 31}, false, true, true},
        {{21, 29}, false, false, false},  // moving between stops
        {{0, 10}, false, false, false},   // ends where the first stop starts
        {{35, 35}, true, false, false},   // empty: in a section when its time is
        {{40, 40}, false, false, false},
        {{18, 12}, false, false, false},  // inverted
        {{0, 100}, false, true, false},   // both stops whole
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "[" << c.w.start << ", " << c.w.end << ")");
        EXPECT_EQ(sections.isInAnchorSection(c.w), c.in);
        EXPECT_EQ(sections.containsAnyAnchorMarker(c.w), c.anyMarker);
        EXPECT_EQ(sections.containsStartXorEndMarkerOfOneSequence(c.w), c.oneMarker);
    }
    // The times on and just before each border: a start belongs to its section, an end does not.
    for (const long long t : {9LL, 10LL, 19LL, 20LL, 29LL, 30LL, 39LL, 40LL}) {
        SCOPED_TRACE(t);
        EXPECT_EQ(sections.isAnchor(t), (t >= 10 && t < 20) || (t >= 30 && t < 40));
    }
}

TEST(AnchorSections, EmptySections) {
    const AnchorSections none;
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(none.size(), 0u);
    EXPECT_FALSE(none.isAnchor(0));
    EXPECT_FALSE(none.isInAnchorSection({0, 1}));
    // Even a window with an open start finds no marker when there are no sections.
    EXPECT_FALSE(none.containsAnyAnchorMarker({TimeWindow::OPEN_START, TimeWindow::NONE}));
    EXPECT_FALSE(none.containsStartXorEndMarkerOfOneSequence({TimeWindow::OPEN_START, TimeWindow::NONE}));
}

TEST(AnchorSections, IncludeAddsEverySectionOfTheOther) {
    AnchorSections a = make({{0, 10}, {50, 60}});
    const AnchorSections b = make({{5, 20}, {30, 40}});
    a.includeAnchorSections(b);
    // {5, 20} extends {0, 10} to {0, 20}, and {30, 40} lands between the existing sections, so the
    // order by time is kept.
    EXPECT_EQ(windows(a), (std::vector<TimeWindow>{{0, 20}, {30, 40}, {50, 60}}));
    // Here the argument is the object being changed. Including itself must end and leave the three
    // sections as they are.
    a.includeAnchorSections(a);
    EXPECT_EQ(a.size(), 3u);
}

// Every query against a brute-force model: a bitmap of the covered times in [0, 64).
TEST(AnchorSections, QueriesAgreeWithCoveredTimes) {
    constexpr int kTimes = 64;
    // A fixed seed keeps the rounds repeatable.
    std::mt19937 rng(17);
    // A length of 0 gives empty windows and a count of 0 gives empty sets, so both occur among the
    // rounds.
    std::uniform_int_distribution<int> time(0, kTimes - 1), length(0, 8), count(0, 6);
    for (int round = 0; round < 300; ++round) {
        AnchorSections sections;
        std::bitset<kTimes + 1> covered;
        for (int i = count(rng); i > 0; --i) {
            const int s = time(rng);
            // Cut at 64, so the loop below sets no bit beyond 63.
            const int e = std::min(kTimes, s + length(rng));
            sections.insertSection({s, e});
            for (int t = s; t < e; ++t) covered[static_cast<std::size_t>(t)] = true;
        }
        // Sections are the maximal runs of covered times; markers are where runs begin and end.
        std::vector<TimeWindow> runs;
        for (int t = 0; t < kTimes; ++t) {
            if (!covered[static_cast<std::size_t>(t)]) continue;
            // A covered time lengthens the last run if it follows on directly, else it opens a new
            // one: times 3, 4 and 6 give {3, 5} and {6, 7}.
            if (runs.empty() || runs.back().end != t) runs.push_back({t, t + 1});
            else runs.back().end = t + 1;
        }
        // Stops here on a mismatch, because the expected answers below are computed from runs.
        ASSERT_EQ(windows(sections), runs);

        for (int a = 0; a <= kTimes; ++a) {
            EXPECT_EQ(sections.isAnchor(a), a < kTimes && covered[static_cast<std::size_t>(a)]);
            for (int b = a; b <= kTimes; ++b) {
                const TimeWindow w{a, b};
                // Starts from the time a itself, so an empty window with a == b is judged by its
                // time, as the query does. At a = 64 the answer is false.
                bool allCovered = a < kTimes && covered[static_cast<std::size_t>(a)];
                for (int t = a; t < b; ++t) allCovered = allCovered && covered[static_cast<std::size_t>(t)];
                bool anyMarker = false, oneMarker = false;
                for (const TimeWindow& run : runs) {
                    anyMarker = anyMarker || w.contains(run.start) || w.contains(run.end);
                    // For the run {10, 20}, the window [10, 20) contains 10 but not 20 and counts;
                    // [10, 21) contains both and does not.
                    oneMarker = oneMarker || (w.contains(run.start) != w.contains(run.end));
                }
                ASSERT_EQ(sections.isInAnchorSection(w), allCovered) << a << " " << b;
                ASSERT_EQ(sections.containsAnyAnchorMarker(w), anyMarker) << a << " " << b;
                ASSERT_EQ(sections.containsStartXorEndMarkerOfOneSequence(w), oneMarker) << a << " " << b;
            }
        }
    }
}
