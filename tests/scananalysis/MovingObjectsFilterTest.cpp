/*
 * Checks the moving objects filter step by step on hand-made input small enough to follow by
 * arithmetic. Sweeps of a line scanner are placed along a straight trajectory, turned into hit
 * cells of a ground grid by sweepFootprints, and drawn as free and hit counts by
 * countRangeDataMisses, which sets the cells that are often seen through and seldom hit. The tests
 * call these steps directly or run them through MovingObjectsFilter::build, which gives a mask for
 * each scan handed in. The helpers at the top supply scans, sweeps, grids and a cancel source, and
 * share no state between tests.
 */
#include "ambula/scananalysis/MovingObjectsFilter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>

#include <opencv2/core.hpp>

#include "TestScan.h"
#include "TestSupport.h"
#include "ambula/foundation/Exceptions.h"
#include "ambula/scananalysis/RangeDataMisses.h"
#include "data/TimeConversion.h"
#include "ux/PtDataScan.h"

namespace {

using Ux::Ambula::addFreeCells;
using Ux::Ambula::addFreeCellsFullSize;
using Ux::Ambula::countRangeDataMisses;
using Ux::Ambula::GroundGrid;
using Ux::Ambula::MovingObjectsFilter;
using Ux::Ambula::SweepCells;
using Ux::Ambula::SweepFootprints;
using Ux::Ambula::sweepFootprints;
using Settings = MovingObjectsFilter::Settings;
using V2i = Eigen::Vector2i;

// A scan with a point grid of its own size and nothing else.
class SizedScan : public ambula_test::TestScan {
public:
    SizedScan(int rows, int cols) : rows_(rows), cols_(cols) {}
    Kv_1_1::SmartPtr<Ux::PtDataScan> getPointData() const override {
        return Kv_1_1::makeSmart<Ux::PtDataScan>(rows_, cols_);
    }

private:
    int rows_, cols_;
};

// Cancels at the n-th poll.
class CancelAtPoll : public Ux::ICancelInfo {
public:
    // Polls are counted from 1 and the count is raised before the comparison, so n = 1 cancels at
    // the first poll. From the n-th poll on the answer stays true; polls() then shows whether the
    // caller went on asking after the cancel.
    explicit CancelAtPoll(int n) : n_(n) {}
    bool isCancelled() const override { return ++polls_ >= n_; }
    int polls() const { return polls_.load(); }

private:
    int n_;
    mutable std::atomic<int> polls_{0};
};

// Two nodes without any rotation, so a position in between follows by linear interpolation: from
// (0, 0, 0) to (10, 0, 0) in 10 s the pose at t = 1 is x = 1. Equal start and stop times give a
// trajectory of no duration.
Trajectory straightTrajectory(double start, double stop, const Eigen::Vector3d& from, const Eigen::Vector3d& to) {
    return Trajectory(
        {TrajectoryNode(start, TrafoT<double>(from, Eigen::Quaterniond::Identity(), true),
                        TrajectoryNode::Type::Regular, Eigen::Matrix3d::Zero(), Eigen::Matrix3d::Zero(), true),
         TrajectoryNode(stop, TrafoT<double>(to, Eigen::Quaterniond::Identity(), true), TrajectoryNode::Type::Regular,
                        Eigen::Matrix3d::Zero(), Eigen::Matrix3d::Zero(), true)});
}

std::shared_ptr<const mapping::RangefinderData> sweep(double seconds, const std::vector<Eigen::Vector3f>& points,
                                                      const Eigen::Vector3d& origin = Eigen::Vector3d::Zero()) {
    std::vector<mapping::TimedRangefinderPoint> ranges;
    for (const Eigen::Vector3f& p : points) {
        mapping::TimedRangefinderPoint point;
        point.position = mapping::Vector3<float>(p.x(), p.y(), p.z());
        ranges.push_back(point);
    }
    return std::make_shared<const mapping::RangefinderData>(
        mapping::Time(seconds), mapping::Vector3<double>(origin.x(), origin.y(), origin.z()), std::move(ranges));
}

GroundGrid unitGrid(int rows, int cols) {
    GroundGrid grid;
    grid.cellSize = 1.0;
    grid.rows = rows;
    grid.cols = cols;
    return grid;
}

Settings looseSettings() {
    Settings s;
    s.cellSize = 1.0;
    s.margin = 0.0;
    s.missRatioThreshold = 0.5;
    s.minMissCount = 0;
    s.hitLineThickness = 1;
    return s;
}

// Each case spoils one thing and leaves the rest at its default, so a throw can be put down to
// that one thing. The empty progress record shows that the check comes before the first sweep is
// handled.
TEST(MovingObjectsFilter, RefusesBadSettingsAndScansBeforeAnyWork) {
    const Trajectory trajectory = straightTrajectory(0.0, 10.0, {0, 0, 0}, {10, 0, 0});
    const SizedScan scan(4, 6);
    struct Case {
        const char* what;
        Settings settings;
        std::vector<const IMobileScanData*> scans;
    };
    std::vector<Case> cases;
    const auto with = [&](const char* what, auto change) {
        Settings s;
        change(s);
        cases.push_back({what, s, {&scan}});
    };
    with("zero cell", [](Settings& s) { s.cellSize = 0.0; });
    with("negative cell", [](Settings& s) { s.cellSize = -0.2; });
    with("NaN cell", [](Settings& s) { s.cellSize = std::nan(""); });
    with("infinite cell", [](Settings& s) { s.cellSize = std::numeric_limits<double>::infinity(); });
    with("negative margin", [](Settings& s) { s.margin = -1.0; });
    with("NaN margin", [](Settings& s) { s.margin = std::nan(""); });
    with("infinite margin", [](Settings& s) { s.margin = std::numeric_limits<double>::infinity(); });
    with("thin outline", [](Settings& s) { s.hitLineThickness = 0; });
    // Finite and positive, yet the 10 m path alone is 100,000 cells long at 0.1 mm; here it is the
    // size of the grid that has to be refused.
    with("huge grid", [](Settings& s) { s.cellSize = 1e-4; });
    cases.push_back({"null scan", Settings(), {&scan, nullptr}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto progress = std::make_shared<ambula_test::RecordingProgress>();
        EXPECT_THROW(
            MovingObjectsFilter::build(c.settings, trajectory, TrafoT<double>(), Eigen::Quaterniond::Identity(),
                                       {{0, sweep(1.0, {{1, 1, 0}})}}, c.scans, progress, nullptr),
            std::invalid_argument);
        EXPECT_TRUE(progress->adds().empty());
    }
}

// Masks are found by the scan's address. Scan a is handed in twice, which must do no harm, and a
// scan that was not given is refused with an out-of-range error. The trajectory of no duration and
// the empty set of sweeps must still give full-size masks, all zero because nothing was observed.
TEST(MovingObjectsFilter, MasksAreZeroOfTheScansSizeAndOnlyForTheScansGiven) {
    const SizedScan a(4, 6), b(3, 2), other(1, 1);
    const Trajectory moving = straightTrajectory(0.0, 10.0, {0, 0, 0}, {10, 0, 0});
    const Trajectory still = straightTrajectory(5.0, 5.0, {0, 0, 0}, {0, 0, 0});
    for (const Trajectory* trajectory : {&moving, &still}) {
        const auto filter =
            MovingObjectsFilter::build(Settings(), *trajectory, TrafoT<double>(), Eigen::Quaterniond::Identity(), {},
                                       {&a, &b, &a}, nullptr, nullptr);
        for (const auto& [scan, rows, cols] : {std::tuple<const SizedScan*, int, int>{&a, 4, 6}, {&b, 3, 2}}) {
            const cv::Mat& mask = filter->getMovingObjectsMask(scan);
            EXPECT_EQ(mask.rows, rows);
            EXPECT_EQ(mask.cols, cols);
            EXPECT_EQ(mask.type(), CV_8UC1);
            EXPECT_EQ(cv::countNonZero(mask), 0);
        }
        EXPECT_EQ(ambula_test::outOfRangeText([&] { filter->getMovingObjectsMask(&other); }),
                  "invalid unordered_map<K, T> key");
    }
}

// Worked through for x: the lower edge is -2.2 - 1.0 = -3.2 m, which is -6.4 cells and floors to
// -7. The width is 3.1 + 1.0 + 3.2 = 7.3 m, which is 14.6 cells and rounds up to 15 columns.
TEST(MovingObjectsFilter, GridCoversTheExtentWithItsMargin) {
    Settings s;
    s.cellSize = 0.5;
    s.margin = 1.0;
    const GroundGrid grid = GroundGrid::around(-2.2, 3.1, 0.4, 0.9, s);
    EXPECT_EQ(grid.originCellX, static_cast<int>(std::floor(-3.2 / 0.5)));
    EXPECT_EQ(grid.originCellY, static_cast<int>(std::floor(-0.6 / 0.5)));
    EXPECT_EQ(grid.cols, static_cast<int>(std::ceil((3.1 + 1.0 - (-3.2)) / 0.5)));
    EXPECT_EQ(grid.rows, static_cast<int>(std::ceil((0.9 + 1.0 - (-0.6)) / 0.5)));
    V2i cell;
    ASSERT_TRUE(grid.cellOf(-3.2, -0.6, cell));
    EXPECT_EQ(cell, V2i(0, 0));
    // The grid starts at floor(-6.4) = -7 cells (-3.5 m). Cells are truncated toward zero: a
    // point less than a cell below the lower edge is in cell 0.
    ASSERT_TRUE(grid.cellOf(-3.7, -1.2, cell));
    EXPECT_EQ(cell, V2i(0, 0));
    // A result of true says only that the index could be computed, not that the cell lies in the
    // grid: here it is -1. Code that reads or writes by such an index has to check the bounds
    // itself.
    ASSERT_TRUE(grid.cellOf(-4.1, -0.6, cell));  // -8.2 + 7 cells
    EXPECT_EQ(cell, V2i(-1, 0));
    // These three fail because no int can hold the index: 1e12 m is 2e12 cells of 0.5 m, far
    // beyond the int range, and converting such a value would be undefined.
    EXPECT_FALSE(grid.cellOf(std::numeric_limits<double>::infinity(), 0.0, cell));
    EXPECT_FALSE(grid.cellOf(std::nan(""), 0.0, cell));
    EXPECT_FALSE(grid.cellOf(1e12, 0.0, cell));
}

// Footprints are stored by integer time, with points shifted by the platform's position. At t = 1
// that is 1 m in x, so (3.5, 2.5) falls in cell (4, 2), and (3.7, 2.9) right after it falls in the
// same cell and is stored once. The later return to (4, 2) is kept, since only neighbours in the
// sequence are merged. Points with a NaN or infinite coordinate are left out.
TEST(MovingObjectsFilter, FootprintsKeepTheirSweepsCellsInOrder) {
    const Trajectory trajectory = straightTrajectory(0.0, 10.0, {0, 0, 0}, {10, 0, 0});
    const GroundGrid grid = unitGrid(20, 20);
    const float inf = std::numeric_limits<float>::infinity(), nan = std::nanf("");
    const double sameTick = 2.0 + 0.2 / TimeConversion::timeResolution;  // the same integer time as 2.0
    const MovingObjectsFilter::LineScans scans{
        {1, sweep(1.0, {{3.5f, 2.5f, 0},
                        {3.7f, 2.9f, 0},
                        {5.5f, 2.5f, 0},
                        {3.5f, 2.5f, 0},
                        {nan, 1, 1},
                        {inf, 1, 1},
                        {1, 1, inf},
                        {-0.5f, 4.5f, 0}})},
        {2, sweep(2.0, {{9, 9, 0}})},
        {3, sweep(sameTick, {{7.5f, 7.5f, 0}})},
        {4, sweep(12.0, {{1, 1, 0}})},  // outside the trajectory
    };
    const auto progress = std::make_shared<ambula_test::RecordingProgress>();
    const SweepFootprints footprints =
        sweepFootprints(scans, TrafoT<double>(), Eigen::Quaterniond::Identity(), trajectory, grid, progress, nullptr);
    ASSERT_EQ(footprints.size(), 2u);
    const SweepCells& first = footprints.at(TimeConversion::convertToIntegerTime(1.0));
    EXPECT_EQ(first.originCell, V2i(1, 0));  // the platform is at x = 1 at t = 1
    const std::vector<V2i> hits{{4, 2}, {6, 2}, {4, 2}, {0, 4}};
    EXPECT_EQ(first.hitCells, hits);
    const SweepCells& later = footprints.at(TimeConversion::convertToIntegerTime(2.0));
    // Sweep 3 shares its integer time with sweep 2 and replaces it: 7.5 + 2 = 9.5 gives cell (9,
    // 7), and nothing is left of the cell (11, 9) that sweep 2 hit.
    EXPECT_EQ(later.hitCells, std::vector<V2i>{V2i(9, 7)});
    EXPECT_EQ(progress->adds().size(), 3u);  // the sweep outside the trajectory reports nothing
    // The share of one sweep is 50 divided by all four sweeps given, 12.5 each, so the skipped one
    // leaves the total at 37.5 and the replaced one still counts.
    EXPECT_DOUBLE_EQ(progress->total(), 3 * 50.0 / 4);
}

TEST(MovingObjectsFilter, FootprintCellsComposeTrajectoryRotationAndDeviceTransform) {
    // Pose at t = 1: translation (1, 0, 0), a quarter turn about z; rotation a quarter turn
    // back about z; device transform: the sensor 2 m ahead along the device's x.
    const Eigen::Quaterniond quarter(Eigen::AngleAxisd(M_PI / 2, Eigen::Vector3d::UnitZ()));
    const TrajectoryNode a(0.0, TrafoT<double>(Eigen::Vector3d(0, 0, 0), quarter, true), TrajectoryNode::Type::Regular,
                           Eigen::Matrix3d::Zero(), Eigen::Matrix3d::Zero(), true);
    const TrajectoryNode b(2.0, TrafoT<double>(Eigen::Vector3d(2, 0, 0), quarter, true), TrajectoryNode::Type::Regular,
                           Eigen::Matrix3d::Zero(), Eigen::Matrix3d::Zero(), true);
    const Trajectory trajectory({a, b});
    const TrafoT<double> device(Eigen::Vector3d(2, 0, 0), Eigen::Quaterniond::Identity(), true);
    GroundGrid grid = unitGrid(40, 40);
    grid.originCellX = -20;
    grid.originCellY = -20;
    // An eighth turn, so it does not cancel the quarter turn of the trajectory: the net is +45
    // degrees, and a lost or doubled rotation would change the cells.
    const Eigen::Quaterniond back(Eigen::AngleAxisd(-M_PI / 4, Eigen::Vector3d::UnitZ()));
    const SweepFootprints footprints = sweepFootprints({{0, sweep(1.0, {{5.5f, 0.5f, 0}}, {0.5, 0.5, 0})}},
                                                       device.inverse(), back, trajectory, grid, nullptr, nullptr);
    ASSERT_EQ(footprints.size(), 1u);
    // World = pose * (0, back) * device^-1 * p: p - (2, 0, 0), turned by -45 degrees, then
    // by +90 degrees (net +45), then shifted by (1, 0, 0).
    const auto expectCell = [&](const Eigen::Vector3d& p) {
        const Eigen::Quaterniond net = quarter * back;
        const Eigen::Vector3d w = net * (p - Eigen::Vector3d(2, 0, 0)) + Eigen::Vector3d(1, 0, 0);
        return V2i(static_cast<int>(std::trunc(w.x() + 20)), static_cast<int>(std::trunc(w.y() + 20)));
    };
    EXPECT_EQ(footprints.begin()->second.originCell, expectCell({0.5, 0.5, 0}));
    EXPECT_EQ(footprints.begin()->second.hitCells, std::vector<V2i>{expectCell({5.5, 0.5, 0})});
    // Hand values: origin (0.5, 0.5) -> (-1.5, 0.5) -> turned 45 degrees -> (-1.414, -0.707) + (1, 0).
    EXPECT_EQ(footprints.begin()->second.originCell, V2i(19, 19));
    // Hit (5.5, 0.5) -> (3.5, 0.5) -> (2.121, 2.828) + (1, 0) = (3.121, 2.828).
    EXPECT_EQ(footprints.begin()->second.hitCells.front(), V2i(23, 22));
}

// Images are read as (row, column) while cells are (x, y), so at(4, 7) is cell (7, 4). The second
// sweep runs out and back along the same lines and encloses no area, so it adds hits but no free
// cells. Thus no cell is free more than once, and (7, 4) has one free view from the triangle
// against two hits.
TEST(MovingObjectsFilter, MissesImageCountsFreeCellsAgainstObservations) {
    const GroundGrid grid = unitGrid(12, 12);
    SweepCells triangle;
    triangle.originCell = V2i(1, 1);
    triangle.hitCells = {V2i(10, 1), V2i(10, 10)};
    SweepCells hitInside;  // a sweep that hits the cell (7, 4) twice, not in a row
    hitInside.originCell = V2i(0, 11);
    hitInside.hitCells = {V2i(7, 4), V2i(11, 11), V2i(7, 4)};
    const SweepFootprints footprints{{1, triangle}, {2, hitInside}};
    Settings s = looseSettings();
    s.missRatioThreshold = 0.5;
    const cv::Mat image = countRangeDataMisses(footprints, 2, grid, s, nullptr, nullptr);
    ASSERT_EQ(image.type(), CV_8UC1);
    ASSERT_EQ(image.rows, 12);
    ASSERT_EQ(image.cols, 12);
    EXPECT_EQ(image.at<std::uint8_t>(2, 8), 255);  // free in the triangle, never hit
    EXPECT_EQ(image.at<std::uint8_t>(1, 5), 0);    // on the outline: never free
    EXPECT_EQ(image.at<std::uint8_t>(5, 3), 0);    // on the edge from the origin: never free
    // This is the second sweep's own origin cell (0, 11): being the origin counts neither as a hit
    // nor as a free view.
    EXPECT_EQ(image.at<std::uint8_t>(11, 0), 0);   // never observed (S = 0)
    EXPECT_EQ(image.at<std::uint8_t>(4, 7), 0);    // free once, hit twice: 1 / 3
    s.missRatioThreshold = 0.3;
    EXPECT_EQ(countRangeDataMisses(footprints, 2, grid, s, nullptr, nullptr).at<std::uint8_t>(4, 7), 255);
    s.missRatioThreshold = 1.0;  // the ratio never exceeds 1
    EXPECT_EQ(cv::countNonZero(countRangeDataMisses(footprints, 2, grid, s, nullptr, nullptr)), 0);
    s = looseSettings();
    s.minMissCount = 1;  // one miss is not enough
    EXPECT_EQ(cv::countNonZero(countRangeDataMisses(footprints, 2, grid, s, nullptr, nullptr)), 0);
    // No footprint: nothing observed, nothing set, no NaN.
    EXPECT_EQ(cv::countNonZero(countRangeDataMisses({}, 0, grid, looseSettings(), nullptr, nullptr)), 0);
}

// The full-size drawing serves as the reference for the bounded one. Coordinates from -15 to 75
// around an image of 50 rows and 60 columns put origins and hits beyond every border, and 0 to 12
// hits include outlines that shrink to a point or a line. The fixed seed repeats the same 300
// trials.
TEST(MovingObjectsFilter, BoundedDrawingEqualsFullSizeDrawing) {
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> coordinate(-15, 75), count(0, 12), thickness(1, 5);
    for (int trial = 0; trial < 300; ++trial) {
        SweepCells footprint;
        footprint.originCell = V2i(coordinate(rng), coordinate(rng));
        const int n = count(rng);
        for (int i = 0; i < n; ++i) footprint.hitCells.emplace_back(coordinate(rng), coordinate(rng));
        const int t = thickness(rng);
        cv::Mat m1 = cv::Mat::zeros(50, 60, CV_32FC1), s1 = cv::Mat::zeros(50, 60, CV_32FC1);
        // clone() is needed: copying a cv::Mat shares its pixels, so both drawings would land in
        // one buffer and always agree.
        cv::Mat m2 = m1.clone(), s2 = s1.clone();
        addFreeCells(footprint, t, m1, s1);
        addFreeCellsFullSize(footprint, t, m2, s2);
        ASSERT_EQ(cv::norm(m1, m2, cv::NORM_INF), 0.0) << trial;
        ASSERT_EQ(cv::norm(s1, s2, cv::NORM_INF), 0.0) << trial;
    }
}

// build polls once per sweep in each of two passes, so four sweeps give polls 1 to 4 and 5 to 8.
// The cases take the first and last poll of each pass, and getLine() of the exception tells which
// pass ended the run.
TEST(MovingObjectsFilter, CancelAfterASweepOfEachPass) {
    const Trajectory trajectory = straightTrajectory(0.0, 10.0, {0, 0, 0}, {10, 0, 0});
    MovingObjectsFilter::LineScans scans;
    for (int i = 0; i < 4; ++i) scans[i] = sweep(1.0 + i, {{3, 3, 0}, {3, -3, 0}});
    const SizedScan scan(2, 2);
    struct Case {
        int poll;
        unsigned line;
    };
    for (const Case& c : {Case{1, 1337}, Case{4, 1337}, Case{5, 1387}, Case{8, 1387}}) {
        const auto cancel = std::make_shared<CancelAtPoll>(c.poll);
        try {
            MovingObjectsFilter::build(Settings(), trajectory, TrafoT<double>(), Eigen::Quaterniond::Identity(), scans,
                                       {&scan}, nullptr, cancel);
            FAIL() << "no cancel at poll " << c.poll;
        } catch (const Ux::Ambula::CancelException& e) {
            EXPECT_EQ(e.getLine(), c.line);
            EXPECT_EQ(e.getFunction().toUtf8(), "Ux::Ambula::MovingObjectsFilterImpl::createRangeDataMissesImg");
            EXPECT_EQ(e.getFile().toUtf8(), "MovingObjectsFilterImpl");
        }
        EXPECT_EQ(cancel->polls(), c.poll);
    }
    // Progress: the misses image is the first 10 % of the whole (its 8 steps); the rest rises
    // and stays within 100.
    const auto progress = std::make_shared<ambula_test::RecordingProgress>();
    MovingObjectsFilter::build(Settings(), trajectory, TrafoT<double>(), Eigen::Quaterniond::Identity(), scans, {&scan},
                               progress, std::make_shared<CancelAtPoll>(1000000));
    const std::vector<double> adds = progress->adds();
    ASSERT_GE(adds.size(), 8u);
    double misses = 0.0;
    // Two passes over four sweeps give 8 steps. They come to 10 here, although sweepFootprints
    // called on its own reports 50 for four sweeps, so build scales them down to leave room for
    // the later work.
    for (std::size_t i = 0; i < 8; ++i) misses += adds[i];
    EXPECT_NEAR(misses, 10.0, 1e-9);
    for (const double a : adds) EXPECT_GE(a, 0.0);
    EXPECT_LE(progress->total(), 100.0 + 1e-9);
}

}  // namespace
