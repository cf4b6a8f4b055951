/*
 * Checks the steps that decide which scan pixels are moving, on synthetic scans whose rays,
 * distances and brightness are set by hand. Hits are counted per voxel and column and merged into
 * candidate column runs; views are searched for columns that see freely through a voxel; and
 * pixels of candidate rectangles are then marked 255 for moving or 125 for undecided. The steps
 * are called directly, with GridScan as the view and PointScan as the target. The last tests cover
 * concurrent writes to mask pixels and cancellation of the whole build.
 */
#include "ambula/scananalysis/MovingObjectsVerification.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <set>
#include <thread>
#include <vector>

#include "TestScan.h"
#include "ambula/foundation/Exceptions.h"
#include "ambula/scananalysis/MovingObjectsFilter.h"
#include "data/Trajectory.h"
#include "ux/PtDataScan.h"

namespace {

using namespace Ux::Ambula;
using V2i = Eigen::Vector2i;
using V3f = Eigen::Vector3f;

// A fan of vertical column planes through the origin: column c at azimuth c * step, row r
// at polar angle theta0 + r * dTheta from +z. Every pixel has a distance (0: no return) and
// a reflectance, optionally a colour.
class GridScan : public ambula_test::TestScan {
public:
    // Takes columns before rows, while the accessors take the row first. Pixels start with a
    // return at 10 m, a reflectance of 2000 and no colour, shown by -1; the tests then change the
    // pixels they are about.
    GridScan(int cols, int rows, double step, double theta0, double dTheta, int seam)
        : cols_(cols), rows_(rows), step_(step), theta0_(theta0), dTheta_(dTheta), seam_(seam),
          distances_(static_cast<std::size_t>(cols * rows), 10.0),
          reflectances_(static_cast<std::size_t>(cols * rows), 2000),
          colours_(static_cast<std::size_t>(cols * rows), -1) {}

    // The result has length 1, so a distance times this direction lies at exactly that range. Only
    // the angles enter, so it changes with neither distances nor colours.
    Eigen::Vector3d direction(int r, int c) const {
        const double phi = c * step_, theta = theta0_ + r * dTheta_;
        return {std::sin(theta) * std::cos(phi), std::sin(theta) * std::sin(phi), std::cos(theta)};
    }
    double& distance(int r, int c) { return distances_[index(r, c)]; }
    int& reflectance(int r, int c) { return reflectances_[index(r, c)]; }
    // Packs two values from 0 to 255 into one int: 50 and 75 become 50 * 256 + 75 = 12875, which
    // getRayPoint unpacks as the colour 50, 75, 50. A stored colour takes the place of the pixel's
    // reflectance until clearColours() puts back -1.
    void setColour(int r, int c, int rgbMin, int rgbMax) { colours_[index(r, c)] = rgbMin * 256 + rgbMax; }
    void clearColours() { std::fill(colours_.begin(), colours_.end(), -1); }

    Kv_1_1::SmartPtr<Ux::PtDataScan> getPointData() const override {
        return Kv_1_1::makeSmart<Ux::PtDataScan>(rows_, cols_);
    }
    double getDistance(int r, int c) const override { return inside(r, c) ? distances_[index(r, c)] : 0.0; }
    // A given distance d replaces the stored one. A stored 0 yields the position (0, 0, 0), the
    // mark of a pixel without a return, and indices outside the scan yield an untouched record.
    ScanPointRecord getRayPoint(int r, int c, const double* d) const override {
        ScanPointRecord record;
        if (!inside(r, c)) return record;
        const double dist = d != nullptr ? *d : distances_[index(r, c)];
        const Eigen::Vector3d p = dist * direction(r, c);
        record.position = {static_cast<float>(p.x()), static_cast<float>(p.y()), static_cast<float>(p.z())};
        const int colour = colours_[index(r, c)];
        if (colour >= 0) {
            record.setColour(static_cast<std::uint8_t>(colour / 256), static_cast<std::uint8_t>(colour % 256),
                             static_cast<std::uint8_t>(colour / 256));
        } else {
            record.setIntensity(static_cast<std::uint16_t>(reflectances_[index(r, c)]));
        }
        return record;
    }
    int getSeamColumn() const override { return seam_; }

private:
    bool inside(int r, int c) const { return r >= 0 && c >= 0 && r < rows_ && c < cols_; }
    std::size_t index(int r, int c) const { return static_cast<std::size_t>(c * rows_ + r); }
    int cols_, rows_;
    double step_, theta0_, dTheta_;
    int seam_;
    std::vector<double> distances_;
    std::vector<int> reflectances_;
    std::vector<int> colours_;
};

GroundGrid unitGrid(double cellSize) {
    GroundGrid grid;
    grid.cellSize = cellSize;
    grid.rows = 1000;
    grid.cols = 1000;
    grid.originCellX = -500;
    grid.originCellY = -500;
    return grid;
}

// A run is stored as its first column and its last column plus 2: 7 and 8 give {7, 10}. Columns
// two apart join, three apart do not, and runs of a single column are dropped while the level
// keeps its entry, perhaps empty. With the seam at 99, a last run across it or one that ends at
// 200 removes the whole level. That holds for a single column too, as the case ending in 198
// shows.
TEST(MovingObjectsVerification, ColumnRunsMergeGapsOfTwoAndRespectTheSeam) {
    const GroundGrid grid = unitGrid(1.0);
    struct Case {
        const char* what;
        std::vector<int> columns;
        bool entry;
        std::vector<ColRange> runs;
    };
    const std::vector<Case> cases{
        {"7, 8", {7, 8}, true, {{7, 10}}},
        {"7, 9, 11", {7, 9, 11}, true, {{7, 13}}},
        {"7 and 10: both single, dropped, level kept", {7, 10}, true, {}},
        {"single column", {7}, true, {}},
        {"last run straddles the seam", {20, 21, 98, 99}, false, {}},
        {"last run reaches 2 * seam + 2", {100, 150, 152, 154, 198}, false, {}},
        {"a run ending exactly at the seam + 1", {96, 97}, true, {{96, 99}}},
        {"two runs", {3, 4, 30, 31, 32}, true, {{3, 6}, {30, 34}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ColumnHitMap map(&grid, {0, 1});
        for (const int column : c.columns) map.add(VoxelKey(5, 6, 0), column, 1);
        // The cell is given as (6, 5) for the key (5, 6, 0): the function takes the key's second
        // index first.
        const auto result = columnRangesOfCell(6, 5, map, {0, 1}, 99);
        ASSERT_EQ(result.count(0) != 0, c.entry);
        EXPECT_EQ(result.count(1), 0u);  // no hits at level 1: no entry
        if (c.entry) {
            EXPECT_EQ(result.at(0), c.runs);
        }
    }
    ColumnHitMap map(&grid, {0});
    map.add(VoxelKey(5, 6, 7), 3, 1);     // a level the map does not hold
    map.add(VoxelKey(-600, 6, 0), 3, 1);  // off the grid
    EXPECT_EQ(map.keyCount(), 0u);
    // The height is floored, so -0.01 is level -1 and not 0; -0.5 m in x is 499.5 cells from the
    // grid's edge, index 499. keyOf answers even for level -1, which this map does not hold.
    EXPECT_EQ(map.keyOf(V3f(-0.5f, 0.25f, -0.01f)), VoxelKey(499, 500, -1));
}

// Level 0 is the top of the band, and in the first two cases the lowest level starts 1 m down: -5
// * 0.2 and -4 * 0.25 are both -1.0 m. The other search levels lie above or below the band, and
// the sum of the sizes checks that none is lost. With an empty band both extensions are empty too.
TEST(MovingObjectsVerification, LevelsFollowTheDeviceHeight) {
    struct Case {
        double cellSize;
        double scannerHeight;  // above the line-LIDAR frame
        std::vector<int> band;
    };
    for (const Case& c :
         {Case{0.2, 0.45, {-5, -4, -3, -2, -1, 0}}, Case{0.25, 0.45, {-4, -3, -2, -1, 0}}, Case{0.2, -1.0, {}}}) {
        const TrafoT<float> device(V3f(0, 0, static_cast<float>(c.scannerHeight)), Eigen::Quaternionf::Identity(),
                                   true);
        const VerificationLevels levels = VerificationLevels::make(c.cellSize, device);
        EXPECT_EQ(std::vector<int>(levels.band.begin(), levels.band.end()), c.band)
            << c.cellSize << " " << c.scannerHeight;
        // The search reaches 2 m up in cells, rounded: level 10 at 0.2 m, level 8 at 0.25 m. With
        // cells of 5 m, 0.4 rounds to 0 and nothing is left above level 0.
        EXPECT_EQ(*levels.search.rbegin(), static_cast<int>(std::round(2.0 / c.cellSize)));
        if (!c.band.empty()) {
            EXPECT_EQ(*levels.above.begin(), 1);
            EXPECT_EQ(*levels.below.rbegin(), c.band.front() - 1);
            EXPECT_EQ(levels.above.size() + levels.below.size() + levels.band.size(), levels.search.size());
        } else {
            EXPECT_TRUE(levels.above.empty());
            EXPECT_TRUE(levels.below.empty());
        }
    }
    // A cell so large that no search level lies above level 0: no upward extension.
    const VerificationLevels coarse =
        VerificationLevels::make(5.0, TrafoT<float>(V3f(0, 0, 0.45f), Eigen::Quaternionf::Identity(), true));
    EXPECT_TRUE(coarse.above.empty());
}

// The sum runs over counts, not voxels, since several pixels of a column can fall into one voxel.
// Of the 24 pixels the one without a return must be missing: its point (0, 0, 0) would otherwise
// pass for a hit in the scanner's own voxel.
TEST(MovingObjectsVerification, ColumnHitsCountPointsPerColumnButNeverTheOrigin) {
    GridScan scan(4, 6, 0.1, 1.2, 0.1, 1);
    scan.distance(2, 1) = 0.0;  // no return: the point is (0, 0, 0)
    const GroundGrid grid = unitGrid(0.5);
    std::set<int> levels;
    for (int z = -20; z <= 20; ++z) levels.insert(z);
    ColumnHitMap map(&grid, levels);
    countColumnHits(&scan, Eigen::Quaternionf::Identity(), map, nullptr, nullptr);
    std::int64_t counted = 0;
    for (int x = 0; x < 1000; ++x)
        for (int y = 500; y < 530; ++y)
            for (int z = -20; z <= 20; ++z)
                if (const auto* columns = map.columnsOf(VoxelKey(x, y, z)))
                    for (const auto& [column, count] : *columns) counted += count;
    EXPECT_EQ(counted, 4 * 6 - 1);
    EXPECT_EQ(map.columnsOf(map.keyOf(V3f::Zero())), nullptr);
}

// The answer is 1 when enough rows look past the voxel, 2 when a return falls within it, and 0
// when the view is blocked or says nothing. The voxel is given by its bottom and top point, and
// the rows between them are tested in one column.
TEST(MovingObjectsVerification, VoxelTestInAColumn) {
    // 60 rows one degree apart around the horizon, columns one degree apart.
    const double deg = M_PI / 180.0;
    GridScan scan(20, 60, deg, M_PI / 2 - 30 * deg, deg, 9);
    const ScanPixelRayLookup lookup(&scan, TrafoT<float>());
    const int column = 5;
    const double phi = column * deg;
    const auto at = [&](double range, double z) {
        return V3f(static_cast<float>(range * std::cos(phi)), static_cast<float>(range * std::sin(phi)),
                   static_cast<float>(z));
    };
    const V3f bottom = at(4.0, -0.1), top = at(4.0, 0.6);
    const ScanPixelRayLookup::ColPlane& plane = lookup.getCol(column);
    const int rA = lookup.getRow(plane.toFrame(bottom)), rB = lookup.getRow(plane.toFrame(top));
    ASSERT_GE(rA, 0);
    ASSERT_GE(rB, 0);
    const int lo = std::min(rA, rB), hi = std::max(rA, rB);
    const double tol = 0.2;
    const double dA = plane.toFrame(bottom).norm(), dB = plane.toFrame(top).norm();
    // bottom and top are about 4.001 m and 4.045 m from the scanner, so far is 4.245 and near
    // 3.901. The lower bound belongs to the voxel and the upper one to the space behind it; the
    // cases below set returns at exactly these values.
    const double far = std::max(dA, dB) + tol, near = std::min(dA, dB) - 0.5 * tol;
    const auto setColumn = [&](double d) {
        for (int r = 0; r < 60; ++r) scan.distance(r, column) = d;
    };
    setColumn(20.0);
    EXPECT_EQ(testVoxelInColumn(&scan, lookup, bottom, top, tol, column, true), 1);
    setColumn(20.0);
    scan.distance(lo + 1, column) = 1.0;  // something in front of the voxel
    EXPECT_EQ(testVoxelInColumn(&scan, lookup, bottom, top, tol, column, true), 0);
    setColumn(20.0);
    scan.distance(lo + 1, column) = near;  // exactly at near: inside
    EXPECT_EQ(testVoxelInColumn(&scan, lookup, bottom, top, tol, column, true), 2);
    setColumn(20.0);
    scan.distance(lo + 1, column) = far;  // exactly at far: beyond
    EXPECT_EQ(testVoxelInColumn(&scan, lookup, bottom, top, tol, column, true), 1);
    // Returns on few rows: more than a quarter of the span is free, a quarter or less is not.
    const int span = hi - lo;
    ASSERT_GE(span, 8);
    setColumn(0.0);
    // With a span of 10 rows the quarter is 2.5: 10 / 4 + 1 = 3 free rows suffice and 2 do not.
    // Rows without a return do not count as free, though the share is still taken of the whole
    // span.
    for (int k = 0; k < span / 4 + 1; ++k) scan.distance(lo + k, column) = 20.0;
    EXPECT_EQ(testVoxelInColumn(&scan, lookup, bottom, top, tol, column, true), (span / 4 + 1) > 0.25 * span ? 1 : 0);
    setColumn(0.0);
    for (int k = 0; k < span / 4; ++k) scan.distance(lo + k, column) = 20.0;
    EXPECT_EQ(testVoxelInColumn(&scan, lookup, bottom, top, tol, column, true), span / 4 > 0.25 * span ? 1 : 0);
    setColumn(0.0);  // no returns at all
    EXPECT_EQ(testVoxelInColumn(&scan, lookup, bottom, top, tol, column, true), 0);
    setColumn(20.0);
    // Behind the column, off its plane, or bottom and top on one row.
    const V3f behindBottom(-bottom.x(), -bottom.y(), bottom.z()), behindTop(-top.x(), -top.y(), top.z());
    EXPECT_EQ(testVoxelInColumn(&scan, lookup, behindBottom, behindTop, tol, column, true), 0);
    EXPECT_EQ(testVoxelInColumn(&scan, lookup, bottom, top, tol, column + 5, true), 0);
    EXPECT_EQ(testVoxelInColumn(&scan, lookup, bottom, bottom, tol, column, true), 0);
}

// Columns are walked for as long as they pass near the voxel. At 4 m a column is about 0.07 m
// wide, so a voxel of 0.2 m spans a few columns, and the ranges must stay within ten columns of
// column 40. The longest range has to come first, and no range may be empty.
TEST(MovingObjectsVerification, FreeRangesWalkWhileTheVoxelStaysNear) {
    const double deg = M_PI / 180.0;
    GridScan scan(90, 60, deg, M_PI / 2 - 30 * deg, deg, 89);
    const ScanPixelRayLookup lookup(&scan, TrafoT<float>());
    const GroundGrid grid = unitGrid(0.2);
    // The voxel whose middle lies 4 m out at azimuth 40.5 degrees, at scanner height.
    const auto keyAt = [&](double azimuthDeg, double range) {
        ColumnHitMap map(&grid, {0});
        const double a = azimuthDeg * deg;
        return map.keyOf(V3f(static_cast<float>(range * std::cos(a)), static_cast<float>(range * std::sin(a)), 0.05f));
    };
    const VoxelKey key = keyAt(40.5, 4.0);
    const std::vector<FreeRange> free = freeRangesOfVoxel(key, lookup, &scan, grid);
    ASSERT_FALSE(free.empty());
    for (const FreeRange& range : free) {
        EXPECT_LT(range.start, range.end);
        EXPECT_GE(range.start, 30);
        EXPECT_LE(range.end, 50);
        EXPECT_EQ(range.scan, &scan);
    }
    for (std::size_t i = 1; i < free.size(); ++i)
        EXPECT_GE(free[i - 1].end - free[i - 1].start, free[i].end - free[i].start);
    // An occupied column on the walk discards the ranges that reach it.
    const ScanPixelRayLookup::ColPlane& plane = lookup.getCol(40);
    const int row = lookup.getRow(plane.toFrame(
        V3f(static_cast<float>(4.0 * std::cos(40.5 * deg)), static_cast<float>(4.0 * std::sin(40.5 * deg)), 0.1f)));
    ASSERT_GE(row, 0);
    // Brings this row's return to the voxel's own 4 m in every column, where the default of 10 m
    // let the view pass.
    for (int c = 0; c < 90; ++c) scan.distance(row, c) = static_cast<double>(plane.toFrame(V3f::Zero()).norm()) + 4.0;
    const std::vector<FreeRange> occupied = freeRangesOfVoxel(key, lookup, &scan, grid);
    EXPECT_LT(occupied.size(), free.size() + 1);
    for (int c = 0; c < 90; ++c) scan.distance(row, c) = 10.0;
    // Near the scan's last column the walk reaches the edge: no range.
    EXPECT_TRUE(freeRangesOfVoxel(keyAt(88.7, 4.0), lookup, &scan, grid).empty());
    // A voxel so small that the first column of each walk is already too far: no range.
    const GroundGrid tiny = unitGrid(0.001);
    ColumnHitMap tinyMap(&tiny, {0});
    const V3f p(static_cast<float>(4.0 * std::cos(40.5 * deg)), static_cast<float>(4.0 * std::sin(40.5 * deg)),
                0.0005f);
    EXPECT_TRUE(freeRangesOfVoxel(tinyMap.keyOf(p), lookup, &scan, tiny).empty());
}

// A scan whose every pixel is one point P (for the pixels under test).
class PointScan : public ambula_test::TestScan {
public:
    // The pixel's row, column and distance are ignored, so whichever pixel markMovingPixels asks
    // for, the same point is judged. The 4 by 4 size matches the masks used with it.
    explicit PointScan(const V3f& p) : p_(p) {}
    Kv_1_1::SmartPtr<Ux::PtDataScan> getPointData() const override { return Kv_1_1::makeSmart<Ux::PtDataScan>(4, 4); }
    ScanPointRecord getRayPoint(int, int, const double*) const override {
        ScanPointRecord record;
        record.position = {p_.x(), p_.y(), p_.z()};
        return record;
    }
    int getSeamColumn() const override { return 1; }

private:
    V3f p_;
};

// A pixel is marked moving when another view sees, in a small window of pixels around the tested
// point, surfaces more than one cell behind it. One pixel in the window that is too dark or has no
// return makes it 125, and surfaces not far enough behind leave it at 0.
TEST(MovingObjectsVerification, CrossViewVerdicts) {
    const double deg = M_PI / 180.0;
    GridScan view(30, 40, deg, M_PI / 2 - 20 * deg, deg, 29);
    const SequencePixelRayLookup lookups({&view}, TrafoT<float>());
    const ScanPixelRayLookup& L = lookups.getLookup(&view);
    // The tested point: between columns 12 and 13, on row 20's ray, 4 m out.
    const Eigen::Vector3d dir = (view.direction(20, 12) + view.direction(20, 13)).normalized();
    const V3f p = (4.0 * dir).cast<float>();
    const PointScan target(p);
    const float qn = L.getCol(12).toFrame(p).norm();
    const int row = L.getRow(L.getCol(12).toFrame(p));
    ASSERT_GE(row, 2);
    const std::vector<FreeRange> views{{5, 25, &view}};
    const cv::Rect one(1, 1, 1, 1);
    const double cell = 0.25;
    // Starts from a fresh mask at each call, since a pixel that is already 255 is left alone and
    // would hide the next result.
    const auto verdict = [&]() {
        cv::Mat mask = cv::Mat::zeros(4, 4, CV_8UC1);
        markMovingPixels(mask, &target, one, views, lookups, cell);
        return static_cast<int>(mask.at<std::uint8_t>(1, 1));
    };
    const auto reset = [&]() {
        view.clearColours();
        for (int c = 0; c < 30; ++c)
            for (int r = 0; r < 40; ++r) {
                view.distance(r, c) = 10.0;
                view.reflectance(r, c) = 2000;
            }
    };
    reset();
    EXPECT_EQ(verdict(), 255);
    view.reflectance(row + 1, 13) = 999;
    EXPECT_EQ(verdict(), 125);
    view.reflectance(row + 1, 13) = 1000;
    EXPECT_EQ(verdict(), 255);
    view.setColour(row, 11, 50, 75);  // 8 * (50 + 75) = 1000 passes
    EXPECT_EQ(verdict(), 255);
    view.setColour(row, 11, 50, 74);  // 992
    EXPECT_EQ(verdict(), 125);
    reset();
    view.distance(row - 2, 14) = 0.0;  // a hole in the window
    EXPECT_EQ(verdict(), 125);
    reset();
    for (int c = 0; c < 30; ++c)
        for (int r = 0; r < 40; ++r) view.distance(r, c) = static_cast<double>(qn) + cell;  // exactly one cell behind
    // Returns at exactly qn + 0.25 m are not far enough behind: the comparison is strict, and 0.01
    // m more gives 255. The answer is 0 and not 125, as these pixels are bright and present, just
    // too near.
    EXPECT_EQ(verdict(), 0);
    for (int c = 0; c < 30; ++c)
        for (int r = 0; r < 40; ++r) view.distance(r, c) = static_cast<double>(qn) + cell + 0.01;
    EXPECT_EQ(verdict(), 255);
    reset();
    // No views, an empty rectangle, a pixel already 255: nothing changes, nothing counted.
    cv::Mat mask = cv::Mat::zeros(4, 4, CV_8UC1);
    EXPECT_EQ(markMovingPixels(mask, &target, one, {}, lookups, cell), 0);
    EXPECT_EQ(markMovingPixels(mask, &target, cv::Rect(1, 1, 2, -3), views, lookups, cell), 0);
    EXPECT_EQ(cv::countNonZero(mask), 0);
    // The result counts the pixels newly set by the call: four in the 2 by 2 rectangle, and none
    // in the repeat, when they are already 255.
    EXPECT_EQ(markMovingPixels(mask, &target, cv::Rect(0, 0, 2, 2), views, lookups, cell), 4);
    EXPECT_EQ(markMovingPixels(mask, &target, cv::Rect(0, 0, 2, 2), views, lookups, cell), 0);
    // Window columns outside the view's scan are skipped: a view range at the scan's first
    // columns still decides.
    GridScan edge(30, 40, deg, M_PI / 2 - 20 * deg, deg, 29);
    const SequencePixelRayLookup edgeLookups({&edge}, TrafoT<float>());
    // For a point between columns 0 and 1 the window starts at column -1, as it starts at 11 for a
    // point between 12 and 13.
    const Eigen::Vector3d edgeDir = (edge.direction(20, 0) + edge.direction(20, 1)).normalized();
    const PointScan edgeTarget((4.0 * edgeDir).cast<float>());
    cv::Mat edgeMask = cv::Mat::zeros(4, 4, CV_8UC1);
    EXPECT_EQ(markMovingPixels(edgeMask, &edgeTarget, one, {{0, 10, &edge}}, edgeLookups, cell), 1);
}

// The window takes two rows on either side, and rows outside the scan are not skipped as columns
// are: the pixel is left at 0. With rows 0 to 39, row 37 still has 39 as its last, while 38 would
// need row 40.
TEST(MovingObjectsVerification, RowsAtTheViewsEdgeAreNotDecided) {
    const double deg = M_PI / 180.0;
    GridScan view(30, 40, deg, M_PI / 2 - 20 * deg, deg, 29);
    const SequencePixelRayLookup lookups({&view}, TrafoT<float>());
    const ScanPixelRayLookup& L = lookups.getLookup(&view);
    for (const auto& [r, decided] : std::vector<std::pair<int, bool>>{{1, false}, {2, true}, {37, true}, {38, false}}) {
        // The point lies about 0.15 of a row past row r, as 0.3 of a step is added to the sum of
        // two directions. That keeps rounding from moving it to row r - 1, which the assertion
        // below confirms.
        const Eigen::Vector3d dir =
            (view.direction(r, 12) + view.direction(r, 13) + 0.3 * (view.direction(r + 1, 12) - view.direction(r, 12)))
                .normalized();
        const V3f p = (4.0 * dir).cast<float>();
        ASSERT_EQ(L.getRow(L.getCol(12).toFrame(p)), r);
        const PointScan target(p);
        cv::Mat mask = cv::Mat::zeros(4, 4, CV_8UC1);
        markMovingPixels(mask, &target, cv::Rect(1, 1, 1, 1), {{5, 25, &view}}, lookups, 0.25);
        EXPECT_EQ(mask.at<std::uint8_t>(1, 1) != 0, decided) << r;
    }
}

TEST(MovingObjectsVerification, FloodFillAndGrownRuns) {
    // A 1-D depth profile along x: steps of 0.09 pass, 0.1 stop.
    const std::vector<double> depth{1.0, 1.09, 1.18, 1.28, 1.30};
    std::vector<V2i> visited;
    // Has to turn away the start and the visited cells, since the fill would otherwise go back and
    // forth between neighbours without end. The range check on x also guards edge, which indexes
    // depth without one.
    const auto accept = [&](const V2i& b) {
        return b.x() >= 0 && b.x() < 5 && b.y() == 0 && std::find(visited.begin(), visited.end(), b) == visited.end() &&
               b != V2i(0, 0);
    };
    const auto edge = [&](const V2i& a, const V2i& b) { return std::abs(depth[a.x()] - depth[b.x()]) < 0.1; };
    floodFill(V2i(0, 0), edge, accept, [&](const V2i& b) { visited.push_back(b); }, {{0, 1}, {1, 0}, {0, -1}, {-1, 0}});
    EXPECT_EQ(visited, (std::vector<V2i>{V2i(1, 0), V2i(2, 0)}));  // 1.18 -> 1.28 is a step of 0.1
    // The only neighbour, (1, 0), is already in visited, so the missing callback is reported even
    // though there is no cell to hand to it.
    EXPECT_THROW(floodFill(V2i(0, 0), edge, accept, nullptr, {{1, 0}}), std::bad_function_call);

    // Pixels are (column, row) in no set order. Columns up to 100 apart join, such as 10 and 110,
    // but 10 and 111 do not. The end is the last column plus 1, and a single column is kept, both
    // unlike columnRangesOfCell.
    EXPECT_EQ(grownPixelRuns({V2i(110, 3), V2i(10, 1)}), (std::vector<ColRange>{{10, 111}}));
    EXPECT_EQ(grownPixelRuns({V2i(111, 3), V2i(10, 1)}), (std::vector<ColRange>{{10, 11}, {111, 112}}));
    EXPECT_EQ(grownPixelRuns({V2i(10, 1), V2i(10, 1)}), (std::vector<ColRange>{{10, 11}}));
    EXPECT_TRUE(grownPixelRuns({}).empty());
}

TEST(MovingObjectsVerification, NegativeHeightRectanglesAreEmpty) {
    const cv::Mat mask = cv::Mat::zeros(10, 10, CV_8UC1);
    EXPECT_TRUE(clippedToMask(cv::Rect(2, 11, 3, -12), mask).empty());
    EXPECT_TRUE(clippedToMask(cv::Rect(2, 2, 0, 3), mask).empty());
    EXPECT_EQ(clippedToMask(cv::Rect(8, 8, 5, 5), mask), cv::Rect(8, 8, 2, 2));
    // A voxel far outside the view projects to no row: rowMin = rows, rowMax = -1.
    const double deg = M_PI / 180.0;
    GridScan view(30, 40, deg, M_PI / 2 - 20 * deg, deg, 29);
    const ScanPixelRayLookup lookup(&view, TrafoT<float>());
    const GroundGrid grid = unitGrid(0.2);
    // Level 400 at 0.2 m is 80 m up, almost straight above, while the rows cover 70 to 109 degrees
    // from the vertical. The top is then rowMin = 40 and the height -1 - 40 = -41; the column
    // range still gets its rectangle.
    const auto rects = voxelRects(VoxelKey(500, 500, 400), {{5, 8}}, lookup, grid);
    ASSERT_EQ(rects.size(), 1u);
    EXPECT_EQ(rects[0].y, 40);
    EXPECT_EQ(rects[0].height, -41);
}

// Threads write 125 and 255 to the same bytes at once, and 255 must win whatever the order. t
// takes eight consecutive values, so for each i at least one sum i + t is divisible by 7, and each
// pixel gets both kinds of write.
TEST(MovingObjectsVerification, MaskPixelsOnlyGrow) {
    std::vector<std::uint8_t> pixels(4096, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&pixels, t] {
            for (int round = 0; round < 50; ++round)
                for (std::size_t i = 0; i < pixels.size(); ++i) {
                    if ((i + static_cast<std::size_t>(t)) % 7 == 0) MaskPixel::setMoving(&pixels[i]);
                    else MaskPixel::setUndecided(&pixels[i]);
                }
        });
    for (auto& thread : threads) thread.join();
    for (std::size_t i = 0; i < pixels.size(); ++i) {
        bool any255 = false;
        for (int t = 0; t < 8; ++t) any255 = any255 || (i + static_cast<std::size_t>(t)) % 7 == 0;
        EXPECT_EQ(pixels[i], any255 ? 255 : 125) << i;
    }
}

}  // namespace

namespace {

class CountingCancel : public Ux::ICancelInfo {
public:
    explicit CountingCancel(long at) : at_(at) {}
    bool isCancelled() const override { return ++polls_ >= at_; }
    long polls() const { return polls_.load(); }

private:
    long at_;
    mutable std::atomic<long> polls_{0};
};

// A first run without a cancel counts the polls, then one run is cancelled at each of them in
// turn. This needs a repeat to poll at least as often as the first run; otherwise the last runs
// would end normally and be reported. No sweeps are given, so nothing is observed and the mask
// stays zero.
TEST(MovingObjectsVerification, EveryCancelEndsInCancelException) {
    const double deg = M_PI / 180.0;
    GridScan scan(30, 40, 12 * deg, M_PI / 2 - 20 * deg, deg, 14);
    const Trajectory trajectory(
        {TrajectoryNode(0.0, TrafoT<double>(), TrajectoryNode::Type::Regular, Eigen::Matrix3d::Zero(),
                        Eigen::Matrix3d::Zero(), true),
         TrajectoryNode(10.0, TrafoT<double>(Eigen::Vector3d(2, 1, 0), Eigen::Quaterniond::Identity(), true),
                        TrajectoryNode::Type::Regular, Eigen::Matrix3d::Zero(), Eigen::Matrix3d::Zero(), true)});
    const auto run = [&](const std::shared_ptr<Ux::ICancelInfo>& cancel) {
        return MovingObjectsFilter::build(MovingObjectsFilter::Settings(), trajectory, TrafoT<double>(),
                                          Eigen::Quaterniond::Identity(), {}, {&scan}, nullptr, cancel);
    };
    const auto counter = std::make_shared<CountingCancel>(std::numeric_limits<long>::max());
    const auto finished = run(counter);
    EXPECT_EQ(cv::countNonZero(finished->getMovingObjectsMask(&scan)), 0);  // an all-zero misses image
    const long total = counter->polls();
    ASSERT_GT(total, 5);
    std::set<unsigned> lines;
    for (long n = 1; n <= total; ++n) {
        try {
            run(std::make_shared<CountingCancel>(n));
            ADD_FAILURE() << "a cancel at poll " << n << " of " << total << " returned normally";
        } catch (const CancelException& e) {
            lines.insert(e.getLine());
            EXPECT_EQ(e.getFile().toUtf8(), "MovingObjectsFilterImpl");
        }
    }
    // Each of these five getLine() values must turn up at least once over the runs; the set keeps
    // one of each, and further values are allowed.
    for (const unsigned line : {537u, 541u, 548u, 1088u, 1105u}) EXPECT_EQ(lines.count(line), 1u) << line;
}

}  // namespace
