#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "TestScan.h"
#include "ambula/foundation/SplitSequence.h"

using Ux::Ambula::splitSequence;

namespace {

constexpr long long kMin = std::numeric_limits<long long>::min();
constexpr long long kMax = std::numeric_limits<long long>::max();
constexpr double kDegree = 3.141592653589793 / 180.0;

// A scan of which only the columns matter: head angle `firstColumn + i` * step and end time
// 1000 * (firstColumn + i).
class ColumnScan : public ambula_test::TestScan {
public:
    ColumnScan(int firstColumn, int columns, double step) : first_(firstColumn), columns_(columns), step_(step) {}
    int getColumnCount() const override { return columns_; }
    double getColumnAngle(int i) const override { return (first_ + i) * step_; }
    long long getColumnEndTime(int i) const override { return 1000LL * (first_ + i); }
    long long getColumnStartTime(int i) const override { return 1000LL * (first_ + i) - 500; }

private:
    int first_, columns_;
    double step_;
};

AnchorSections anchorsOf(std::initializer_list<TimeWindow> windows) {
    AnchorSections sections;
    for (const auto& w : windows) sections.insertSection(w);
    return sections;
}

}  // namespace

TEST(SplitSequence, ATurningHeadCutsOverlappingWindowsTable) {
    // Columns every 10 degrees over three turns, split into sections of half a turn that
    // reach 45 degrees into the next one. Two scans continue one another.
    const ColumnScan a(0, 60, 10 * kDegree), b(60, 48, 10 * kDegree);
    const std::vector<const IMobileScanData*> scans = {&a, &b};
    struct Case {
        const char* name;
        AnchorSections anchors;
        std::map<long long, TimeWindow> expected;
    };
    const Case cases[] = {
        {"no stops",
         AnchorSections(),
         {{2000, {kMin, 23000}},
          {21000, {19000, 42000}},
          {40000, {38000, 61000}},
          {59000, {57000, 80000}},
          {78000, {76000, kMax}}}},
        // A key inside a stop moves to the stop's end; the stop's columns are no middle.
        {"key in a stop",
         anchorsOf({TimeWindow(1500, 2500)}),
         {{2500, {kMin, 23000}},
          {21000, {19000, 42000}},
          {40000, {38000, 61000}},
          {59000, {57000, 80000}},
          {78000, {76000, kMax}}}},
        // No section starts inside a stop: the second one begins at the first column after it.
        {"stop at a section start",
         anchorsOf({TimeWindow(18500, 19500)}),
         {{2000, {kMin, 24000}},
          {22000, {20000, 43000}},
          {41000, {39000, 62000}},
          {60000, {58000, 81000}},
          {79000, {77000, kMax}}}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(splitSequence(scans, 180 * kDegree, 45 * kDegree, c.anchors), c.expected) << c.name;
}

TEST(SplitSequence, AHeadThatNeverTurnsGivesOneOpenWindow) {
    const ColumnScan still(0, 50, 0.01 * kDegree);
    EXPECT_EQ(splitSequence({&still}, kDegree, 0.5 * kDegree, AnchorSections()),
              (std::map<long long, TimeWindow>{{0, {kMin, kMax}}}));
}

TEST(SplitSequence, NoColumnsGiveNoWindows) {
    const ColumnScan empty(0, 0, kDegree);
    EXPECT_TRUE(splitSequence({}, kDegree, kDegree, AnchorSections()).empty());
    EXPECT_TRUE(splitSequence({&empty}, kDegree, kDegree, AnchorSections()).empty());
}

TEST(SplitSequence, AHeadTurningBackwardsUnwrapsToo) {
    const ColumnScan backwards(0, 108, -10 * kDegree);
    const auto windows = splitSequence({&backwards}, 180 * kDegree, 45 * kDegree, AnchorSections());
    // Turning the other way the unwrapped angle grows by a whole turn at each pass through
    // zero and falls in between: the sections are not those of the forward head, but the
    // windows still cover the run from open start to open end without gaps.
    ASSERT_FALSE(windows.empty());
    EXPECT_EQ(windows.begin()->second.start, kMin);
    EXPECT_EQ(windows.rbegin()->second.end, kMax);
    long long previousEnd = kMin;
    for (const auto& [key, w] : windows) {
        if (previousEnd != kMin) {
            EXPECT_LE(w.start, previousEnd);
        }
        previousEnd = w.end;
    }
}
