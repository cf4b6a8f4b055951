/*
 * Tests line detection in line-LIDAR profiles and in scan grids, the accessors that map grid cells
 * to pixels, and the results that store the lines. Helpers build synthetic input: profile wraps
 * points as range data, hokAccessor runs a detection just to get its accessor, and wall fills a
 * GridScan with a flat patch. A Cell holds the column in x and the row in y, whereas getPoint,
 * setPoint and setValue take the row first. Results are keyed by grid column, which is one profile
 * for the line LIDAR but two neighbouring pixel columns for a scan.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "GridScan.h"
#include "TestSupport.h"
#include "ambula/lines/LineExtraction.h"
#include "ambula/lines/LinesDetection.h"
#include "ambula/lines/Normal16.h"

namespace LD = Ux::Ambula::LinesDetection;
using ambula_test::GridScan;
using Cell = LD::Cell;

namespace {

using ProfileMap = std::map<long long, std::shared_ptr<const mapping::RangefinderData>>;

// Time offsets count back 1 ms per point from the last one, which gets 0, so three points get
// -0.002, -0.001 and 0 s. An empty list skips the loop, so the unsigned size() - 1 is never
// evaluated, and gives a profile without ranges.
std::shared_ptr<const mapping::RangefinderData> profile(const std::vector<Eigen::Vector3f>& points, double seconds) {
    std::vector<mapping::TimedRangefinderPoint> ranges;
    for (std::size_t i = 0; i < points.size(); ++i) {
        mapping::TimedRangefinderPoint p;
        p.position = {points[i].x(), points[i].y(), points[i].z()};
        p.time = -0.001f * static_cast<float>(points.size() - 1 - i);
        ranges.push_back(p);
    }
    return std::make_shared<const mapping::RangefinderData>(mapping::Time(seconds), mapping::Vector3<double>(),
                                                            std::move(ranges));
}

// The repeated point is finite and non-zero, so a zero read back means that no point was found.
std::shared_ptr<const mapping::RangefinderData> profileOfSize(std::size_t n) {
    return profile(std::vector<Eigen::Vector3f>(n, Eigen::Vector3f(1, 2, 3)), 0.0);
}

// Keys rise from 251000 in steps of 250000, so the ordered map keeps the order of sizes and
// sizes[i] becomes column i.
ProfileMap profilesOfSizes(const std::vector<std::size_t>& sizes) {
    ProfileMap map;
    long long t = 1000;
    for (std::size_t n : sizes) map[t += 250000] = profileOfSize(n);
    return map;
}

// Callers pass temporary maps and read the accessor afterwards, so the accessor must not depend on
// the map object outliving this call.
std::shared_ptr<const LD::PointAccessorI> hokAccessor(const ProfileMap& map) { return LD::detectLines(map).accessor; }

bool sameCell(const Cell& a, const Cell& b) { return a == b; }

// --- results and accessors ---

struct PixelBoxCase {
    bool scanner;
    Cell from, to, firstPixel, lastPixel;
};

// A profile cell is one pixel, so there the box equals the cells. In the scan, grid column 7
// covers pixel columns 14 and 15: the box runs from the left pixel of the first cell, 7 * 2 = 14,
// to the right pixel of the last, 15, with the rows unchanged.
TEST(LinesDetectionResult, AddLineComputesThePixelBoxThroughTheAccessor) {
    GridScan scan(200, 20, 1);
    const PixelBoxCase cases[] = {
        {false, {3, 10}, {3, 25}, {3, 10}, {3, 25}},
        {true, {7, 100}, {7, 180}, {14, 100}, {15, 180}},
    };
    for (const PixelBoxCase& c : cases) {
        LD::Result result(c.scanner
                              ? std::shared_ptr<const LD::PointAccessorI>(LD::createPointAccessor(&scan, Device::Quibo))
                              : hokAccessor(profilesOfSizes({30, 30, 30, 30})));
        result.addLine(c.from, c.to, 0x1234, 0.5f, 2);
        const LD::Result::Line& line = result.getLines(c.from.x).at(0);
        EXPECT_TRUE(sameCell(line.firstPixel, c.firstPixel)) << line.firstPixel.x << "," << line.firstPixel.y;
        EXPECT_TRUE(sameCell(line.lastPixel, c.lastPixel)) << line.lastPixel.x << "," << line.lastPixel.y;
        EXPECT_EQ(line.packedNormal, 0x1234);
        EXPECT_EQ(line.normalUncertainty, 0.5f);
        EXPECT_EQ(line.level, 2);
        // addLine creates an entry for the line's own column only, so asking for the next column
        // throws. In a detection result, a searched column without lines answers with an empty
        // list instead.
        EXPECT_EQ(ambula_test::outOfRangeText([&] { result.getLines(c.from.x + 1); }), "invalid map<K, T> key");
    }
}

TEST(LinesDetectionResult, CopiesShareAndMovesKeepTheAccessor) {
    LD::Result source(hokAccessor(profilesOfSizes({10})));
    source.addLine({0, 1}, {0, 6}, 0, 0.0f, 0);
    const LD::Result copy(source);
    EXPECT_EQ(copy.accessor, source.accessor);
    EXPECT_EQ(copy.getLines(0).size(), 1u);
    const LD::Result moved(std::move(source));
    EXPECT_EQ(moved.accessor, copy.accessor);
    EXPECT_EQ(source.accessor, copy.accessor);  // NOLINT: the moved-from result keeps its accessor
    EXPECT_TRUE(source.lines.empty());          // NOLINT
    EXPECT_EQ(moved.getLines(0).size(), 1u);
}

TEST(LinesDetectionResult, AddLineWithoutAccessorIsRefused) {
    LD::Result empty;
    EXPECT_INTERNAL_ERROR(empty.addLine({0, 0}, {0, 1}, 0, 0.0f, 0), "Result has no point accessor.");
    EXPECT_TRUE(empty.lines.empty());
}

TEST(LinesDetectionResult, FromLinesCopiesTheLinesUnchangedAndRefusesCellsOutsideTheGrid) {
    GridScan scan(100, 10, 1);  // grid 5 columns x 100 rows
    // These pixel boxes do not match column 2, so recomputing them would show. Passing this line
    // twice checks that duplicates are kept.
    const LD::Result::Line a{{2, 5}, {2, 40}, {99, 99}, {98, 98}, 0x0102, 0.25f, 3};
    const LD::Result::Line b{{0, 1}, {0, 20}, {0, 1}, {1, 20}, 0x0304, 0.0f, 0};
    const LD::Result result = LD::Result::fromLines({a, b, a}, &scan, Device::Quibo);
    ASSERT_EQ(result.getLines(2).size(), 2u);
    EXPECT_TRUE(sameCell(result.getLines(2)[0].firstPixel, {99, 99}));  // not recomputed
    EXPECT_EQ(result.getLines(2)[1].level, 3);
    EXPECT_EQ(result.getLines(0)[0].packedNormal, 0x0304);

    // One step past each edge: valid columns are 0 to 4 and valid rows 0 to 99. Only the to cell
    // is bad and a valid line comes first, so checking just from, or just the first line, would
    // miss it.
    for (const Cell& bad : {Cell{5, 0}, Cell{-1, 0}, Cell{0, 100}, Cell{0, -1}}) {
        LD::Result::Line line = b;
        line.to = bad;
        EXPECT_INTERNAL_ERROR(LD::Result::fromLines({b, line}, &scan, Device::Quibo),
                              "Line lies outside the detection grid.");
    }
}

// The longest profile is in the middle, so the row count cannot come from the first or last one.
// Row 540 exists in column 1 only. A row outside a profile is an ordinary answer, a zero point and
// false, while a column outside the map throws.
TEST(HokPointAccessor, RowsAreTheLongestProfileAndShortProfilesReadNoPoint) {
    const auto accessor = hokAccessor(profilesOfSizes({540, 541, 539}));
    EXPECT_EQ(accessor->pixelRows, 541);
    EXPECT_EQ(accessor->gridRows, 541);
    EXPECT_EQ(accessor->pixelColumns, 3);
    EXPECT_EQ(accessor->gridColumns, 3);
    long long t = 0;
    EXPECT_EQ(accessor->getPoint(540, 0), Eigen::Vector3f::Zero());
    EXPECT_FALSE(accessor->getPointTime(540, 0, t));
    EXPECT_EQ(accessor->getPoint(540, 1), Eigen::Vector3f(1, 2, 3));
    EXPECT_TRUE(accessor->getPointTime(540, 1, t));
    EXPECT_EQ(accessor->getPoint(-1, 0), Eigen::Vector3f::Zero());
    EXPECT_FALSE(accessor->getPointTime(-1, 0, t));
    EXPECT_EQ(ambula_test::outOfRangeText([&] { accessor->getPoint(0, 3); }), "invalid vector subscript");
    EXPECT_EQ(ambula_test::outOfRangeText([&] { accessor->getPoint(0, -1); }), "invalid vector subscript");
    EXPECT_EQ(ambula_test::outOfRangeText([&] { accessor->getPointTime(0, 3, t); }), "invalid vector subscript");
    EXPECT_TRUE(sameCell(accessor->gridToPixel({4, 9}), {4, 9}));
    EXPECT_TRUE(sameCell(accessor->pixelToGrid({4, 9}), {4, 9}));
    EXPECT_TRUE(sameCell(accessor->pixelStep(), {1, 1}));
}

// One NaN coordinate makes the whole point read as zero. Its time stays available, so a true
// result from getPointTime does not prove that there is a point.
TEST(HokPointAccessor, NonFinitePointsReadAsNoPointButKeepTheirTime) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    ProfileMap map;
    map[5000000] = profile({{1, 2, 3}, {nan, 1, 1}, {4, 5, 6}}, 0.5);
    const auto accessor = hokAccessor(map);
    EXPECT_EQ(accessor->getPoint(1, 0), Eigen::Vector3f::Zero());
    long long t = 0;
    ASSERT_TRUE(accessor->getPointTime(1, 0, t));
    // Times count 100 ns ticks, so 1 ms is 10000.
    EXPECT_EQ(t, 5000000 - 10000);  // the profile's key plus the range's offset of -1 ms
    ASSERT_TRUE(accessor->getPointTime(2, 0, t));
    EXPECT_EQ(t, 5000000);
}

// A profile object without ranges is not refused like these two: the corner test below passes one
// and gets an empty column.
TEST(HokPointAccessor, EmptyProfilesAreRefused) {
    EXPECT_INTERNAL_ERROR(LD::detectLines(ProfileMap{}), "Empty data provided.");
    ProfileMap withNull;
    withNull[1] = nullptr;
    EXPECT_INTERNAL_ERROR(LD::detectLines(withNull), "Empty profile provided.");
}

// An odd last pixel column has no partner and stays out of the grid: 5000 / 2 and 5001 / 2 both
// give 2500, while pixelColumns still counts it.
TEST(ScanPointAccessor, GridIsColumnPairs) {
    for (const int columns : {5000, 5001}) {
        GridScan scan(2, columns, 4);
        const auto accessor = LD::createPointAccessor(&scan, Device::Quibo);
        EXPECT_EQ(accessor->gridColumns, 2500);
        EXPECT_EQ(accessor->pixelColumns, columns);
        EXPECT_EQ(accessor->gridRows, 2);
    }
    GridScan scan(20, 40, 4);
    const auto accessor = LD::createPointAccessor(&scan, Device::Quibo);
    // Halving drops the remainder, so pixel column 15 maps to grid column 7 and back to 14, the
    // left one of the pair.
    EXPECT_TRUE(sameCell(accessor->pixelToGrid({15, 7}), {7, 7}));
    EXPECT_TRUE(sameCell(accessor->gridToPixel({7, 7}), {14, 7}));
    EXPECT_TRUE(sameCell(accessor->pixelStep(), {2, 1}));
}

TEST(ScanPointAccessor, ReadsTheScanAndAnswersNoPointOutsideIt) {
    GridScan scan(20, 40, 4);
    scan.setPoint(3, 5, {1.5f, 2.5f, 3.5f});
    scan.setPoint(4, 5, {std::numeric_limits<float>::infinity(), 0.0f, 1.0f});
    const auto accessor = LD::createPointAccessor(&scan, Device::Quibo);
    EXPECT_EQ(accessor->getPoint(3, 5), Eigen::Vector3f(1.5f, 2.5f, 3.5f));
    EXPECT_EQ(accessor->getPoint(4, 5), Eigen::Vector3f::Zero());
    long long t = 0;
    ASSERT_TRUE(accessor->getPointTime(3, 5, t));
    // Times run column by column: 5 full columns of 20 rows plus row 3 make index 103.
    EXPECT_EQ(t, 1000LL * (5 * 20 + 3));
    // Unlike in the profile accessor, a column outside the data gives no point here instead of
    // throwing.
    for (const Cell& outside : {Cell{-1, 0}, Cell{0, -1}, Cell{40, 0}, Cell{0, 20}}) {
        EXPECT_EQ(accessor->getPoint(outside.y, outside.x), Eigen::Vector3f::Zero());
        EXPECT_FALSE(accessor->getPointTime(outside.y, outside.x, t));
    }
}

TEST(CreatePointAccessor, RefusesUnknownDevicesAndMissingData) {
    GridScan scan(10, 10, 1);
    for (const int device : {2, 3, 1000}) {
        EXPECT_INTERNAL_ERROR(LD::createPointAccessor(&scan, static_cast<Device>(device)),
                              "Unknown device: " + std::to_string(device));
        EXPECT_INTERNAL_ERROR(LD::Result::fromLines({}, &scan, static_cast<Device>(device)),
                              "Unknown device: " + std::to_string(device));
    }
    EXPECT_INTERNAL_ERROR(LD::createPointAccessor(nullptr, Device::Quibo), "No scan provided.");
    EXPECT_INTERNAL_ERROR(LD::createPointAccessor(nullptr, Device::Hokuyo), "No scan provided.");
    EXPECT_INTERNAL_ERROR(LD::detectLines(static_cast<const IMobileScanData*>(nullptr)), "No scan provided.");

    // No sensor data, sensor data without a range finder, a range finder without profiles.
    EXPECT_INTERNAL_ERROR(LD::createPointAccessor(&scan, Device::Hokuyo), "No line-LIDAR data provided.");
    scan.sensorData = std::make_shared<SensorData>();
    EXPECT_INTERNAL_ERROR(LD::createPointAccessor(&scan, Device::Hokuyo), "No line-LIDAR data provided.");
    // operator[] inserts an empty profile map under this name, so the sensor exists and the
    // message changes. The steps build on the same scan and depend on this order.
    scan.sensorData->rangefinderSensors["scan"];
    EXPECT_INTERNAL_ERROR(LD::createPointAccessor(&scan, Device::Hokuyo), "Empty data provided.");
}

// The scan itself is valid but its point data pointer is empty, which separates this refusal from
// the one for a null scan.
class NoPointDataScan : public GridScan {
public:
    NoPointDataScan() : GridScan(1, 1, 1) {}
    Kv_1_1::SmartPtr<Ux::PtDataScan> getPointData() const override { return {}; }
};

TEST(CreatePointAccessor, RefusesAScanWithoutPointData) {
    NoPointDataScan scan;
    EXPECT_INTERNAL_ERROR(LD::createPointAccessor(&scan, Device::Quibo), "Scan has no point data.");
    EXPECT_INTERNAL_ERROR(LD::detectLines(&scan), "Scan has no point data.");
}

// The profiles of "scan" are read although "zz" is inserted first: the order of names counts, not
// that of insertion. Keys 20 and 30 become columns 0 and 1, and the longer profile sets two rows.
TEST(CreatePointAccessor, LineLidarAccessorReadsTheFirstSensorsProfiles) {
    GridScan scan(1, 1, 1);
    scan.sensorData = std::make_shared<SensorData>();
    scan.sensorData->rangefinderSensors["zz"][10] = profile({{9, 9, 9}}, 0.0);
    scan.sensorData->rangefinderSensors["scan"][20] = profile({{1, 2, 3}, {4, 5, 6}}, 0.0);
    scan.sensorData->rangefinderSensors["scan"][30] = profile({{7, 8, 9}}, 0.0);
    const auto accessor = LD::createPointAccessor(&scan, Device::Hokuyo);
    EXPECT_EQ(accessor->pixelColumns, 2);
    EXPECT_EQ(accessor->pixelRows, 2);
    EXPECT_EQ(accessor->getPoint(1, 0), Eigen::Vector3f(4, 5, 6));
    EXPECT_EQ(accessor->getPoint(0, 1), Eigen::Vector3f(7, 8, 9));
}

// --- line-LIDAR profiles ---

double angleDegrees(const Eigen::Vector3d& a, const Eigen::Vector3d& b) {
    // atan2 needs no unit vectors and stays accurate for small angles, where acos of a dot product
    // near 1 loses digits.
    return std::atan2(a.cross(b).norm(), a.dot(b)) * 180.0 / M_PI;
}

TEST(DetectLinesInProfiles, ACornerGivesTwoLinesWithTheWallsNormals) {
    // Walls x = 2 and y = 3 seen from the origin, beams every 0.25 degrees from -30 to 120.
    std::vector<Eigen::Vector3f> points;
    for (double deg = -30.0; deg <= 120.0; deg += 0.25) {
        const double a = deg * M_PI / 180.0;
        const Eigen::Vector2d d(std::cos(a), std::sin(a));
        double s = std::numeric_limits<double>::infinity();
        // The beam stops at the nearer wall. At 45 degrees the walls are 2.83 and 4.24 away, so x
        // = 2 is hit; past the corner at about 56.3 degrees it is y = 3. The 1e-9 bound skips a
        // wall that the beam runs along or away from, and over this range one wall is always
        // ahead, so s ends finite.
        if (d.x() > 1e-9) s = std::min(s, 2.0 / d.x());
        if (d.y() > 1e-9) s = std::min(s, 3.0 / d.y());
        points.emplace_back(static_cast<float>(s * d.x()), static_cast<float>(s * d.y()), 0.0f);
    }
    ProfileMap map;
    map[100] = profile(points, 0.0);
    // A profile without points still gets its own entry, hence two columns below.
    map[200] = profile({}, 0.0);
    const LD::Result result = LD::detectLines(map);
    ASSERT_EQ(result.lines.size(), 2u);
    EXPECT_TRUE(result.getLines(1).empty());
    const auto& lines = result.getLines(0);
    ASSERT_EQ(lines.size(), 2u);
    // Lines come in beam order, so the wall x = 2 is first. Normals point back to the origin, and
    // the margin of one degree leaves room for the 16-bit packing.
    EXPECT_LT(angleDegrees(Ux::Ambula::unpackNormal16(lines[0].packedNormal), {-1, 0, 0}), 1.0);
    EXPECT_LT(angleDegrees(Ux::Ambula::unpackNormal16(lines[1].packedNormal), {0, -1, 0}), 1.0);
    for (const auto& l : lines) {
        EXPECT_EQ(l.from.x, 0);
        EXPECT_EQ(l.to.x, 0);
        EXPECT_LT(l.from.y, l.to.y);
        EXPECT_EQ(l.normalUncertainty, 0.0f);
        EXPECT_EQ(l.level, 0);
    }
}

// --- scan columns ---

// A flat wall at x = 3 in columns [firstColumn, lastColumn), rows [firstRow, lastRow).
void wall(GridScan& scan, int firstColumn, int lastColumn, int firstRow, int lastRow) {
    // Samples lie 0.01 apart in y and z at the same x, so two neighbouring columns span a plane
    // with the normal (-1, 0, 0) towards the origin.
    for (int c = firstColumn; c < lastColumn; ++c)
        for (int r = firstRow; r < lastRow; ++r)
            scan.setPoint(r, c, {3.0f, 0.01f * static_cast<float>(c), -1.0f + 0.01f * static_cast<float>(r)});
}

struct PairCase {
    const char* name;
    int aFirst, aLast;                   // wall rows of column 0
    std::vector<std::pair<int, int>> b;  // wall runs of column 1
    std::size_t lines;
};

// f is the later start and l the earlier end of the two columns' lines. Rows 0 to 38 against 28 to
// 66 give 38 - 28 = 10, which is eleven samples with both ends counted; starting at 29 leaves one
// too few. In the last case 0 to 88 overlaps both 0 to 38 and 48 to 88, and each overlap becomes a
// line.
TEST(DetectLinesInScan, ColumnsMustShareElevenSamples) {
    // A 40-row run gives first = start, last = start + 38.
    const PairCase cases[] = {
        {"l - f = 10", 0, 40, {{28, 68}}, 1},
        {"l - f = 9", 0, 40, {{29, 69}}, 0},
        {"one line over two", 0, 90, {{0, 40}, {48, 90}}, 2},
    };
    for (const PairCase& c : cases) {
        GridScan scan(100, 2, 1);
        wall(scan, 0, 1, c.aFirst, c.aLast);
        for (const auto& [from, to] : c.b) wall(scan, 1, 2, from, to);
        const LD::Result result = LD::detectLines(&scan);
        EXPECT_EQ(result.getLines(0).size(), c.lines) << c.name;
    }
}

// The wall fills rows 10 to 89 but the line ends at 88, one row before the wall does. The box ends
// in pixel column 1, the right one of the pair.
TEST(DetectLinesInScan, NormalFacesTheScannerAndCoversTheRows) {
    GridScan scan(100, 2, 1);
    wall(scan, 0, 2, 10, 90);
    const LD::Result result = LD::detectLines(&scan);
    ASSERT_EQ(result.getLines(0).size(), 1u);
    const auto& line = result.getLines(0)[0];
    EXPECT_TRUE(sameCell(line.from, {0, 10}));
    EXPECT_TRUE(sameCell(line.to, {0, 88}));
    EXPECT_TRUE(sameCell(line.lastPixel, {1, 88}));
    EXPECT_LT(angleDegrees(Ux::Ambula::unpackNormal16(line.packedNormal), {-1, 0, 0}), 1.0);
    EXPECT_GE(line.normalUncertainty, 0.0f);
    EXPECT_LT(line.normalUncertainty, 1e-3f);
}

struct LevelCase {
    int rowStep;
    std::vector<int> levels;  // the levels that occur, ascending
};

// The level counts how often the row step was halved: 8, 4, 2 and 1 are levels 0 to 3. Rows 320 to
// 349 hold 8 samples at step 4 but 15 at step 2, and rows 360 to 375 hold 8 at step 2 but 16 at
// step 1. A scan with step 1 has nothing to halve, so all its lines have level 0, and step 0 finds
// none.
TEST(DetectLinesInScan, RowStepsGiveTheLevels) {
    // Walls of different lengths: long ones are found at the coarse steps, short ones only
    // at the fine steps.
    const LevelCase cases[] = {{8, {0, 1, 2, 3}}, {1, {0}}, {0, {}}};
    for (const LevelCase& c : cases) {
        GridScan scan(400, 2, c.rowStep);
        wall(scan, 0, 2, 0, 250);    // long: found at step 8
        wall(scan, 0, 2, 260, 310);  // 50 rows: 6 samples at step 8, found at step 4
        wall(scan, 0, 2, 320, 350);  // 30 rows: found at step 2
        wall(scan, 0, 2, 360, 376);  // 16 rows: found at step 1 only
        const LD::Result result = LD::detectLines(&scan);
        std::set<int> levels;
        for (const auto& l : result.getLines(0)) levels.insert(l.level);
        EXPECT_EQ(std::vector<int>(levels.begin(), levels.end()), c.levels) << "row step " << c.rowStep;
        if (c.rowStep == 0) {
            EXPECT_TRUE(result.getLines(0).empty());
        }
    }
}

struct DarkCase {
    const char* name;
    int darkFirst, darkLast;  // dark pixel rows of column 0 (value 500)
    int wallFirst;
    std::size_t lines;
};

// Twenty dark values on either side reject the line. Six dark ones beside fourteen bright ones do
// not, nor do three where the line starts at row 3, as these are too few to judge. Only column 0
// is darkened, so one column of the pair is enough to reject.
TEST(DetectLinesInScan, MostlyDarkNeighbourhoodRejectsALine) {
    const DarkCase cases[] = {
        {"dark before", 20, 40, 40, 0},
        {"dark after", 78, 98, 40, 0},  // the line ends at row 78
        {"six dark values right before, fourteen bright ahead of them", 34, 40, 40, 1},
        {"fewer than six values before", 0, 3, 3, 1},
        {"dark inside the line does not count", 45, 70, 40, 1},
    };
    for (const DarkCase& c : cases) {
        GridScan scan(100, 2, 1);
        wall(scan, 0, 2, c.wallFirst, 80);
        for (int r = c.darkFirst; r < c.darkLast; ++r) scan.setValue(r, 0, 500);
        EXPECT_EQ(LD::detectLines(&scan).getLines(0).size(), c.lines) << c.name;
    }
}

TEST(DetectLinesInScan, DarkCheckReadsPixelRowsAroundTheLineAtCoarseSteps) {
    // At row step 4 the line's samples are rows 0, 4, 8, ...; the rows right before its
    // first row are dark and reject it, while dark rows around the sample positions
    // f - 20 ... f (pixel rows 20 ... 40 for a line starting at sample 40 = row 160) do not.
    GridScan scan(400, 2, 4);
    wall(scan, 0, 2, 160, 400);
    for (int r = 140; r < 160; ++r) scan.setValue(r, 0, 500);
    EXPECT_TRUE(LD::detectLines(&scan).getLines(0).empty());
    GridScan other(400, 2, 4);
    wall(other, 0, 2, 160, 400);
    for (int r = 20; r < 40; ++r) other.setValue(r, 0, 500);
    const LD::Result result = LD::detectLines(&other);
    ASSERT_EQ(result.getLines(0).size(), 1u);
    // from.y is a pixel row: sample 40 times the row step 4.
    EXPECT_EQ(result.getLines(0).front().from.y, 160);
    EXPECT_EQ(result.getLines(0).front().level, 0);
}

// lines gets an entry even for the incomplete pair, (5 + 1) / 2 = 3, but only two pairs are
// searched. Grid column 2 therefore answers with an empty list and does not throw.
TEST(DetectLinesInScan, OddColumnCountSearchesCompletePairsOnly) {
    GridScan scan(100, 5, 1);
    wall(scan, 0, 5, 10, 90);
    const LD::Result result = LD::detectLines(&scan);
    EXPECT_EQ(result.lines.size(), 3u);
    EXPECT_EQ(result.getLines(0).size(), 1u);
    EXPECT_EQ(result.getLines(1).size(), 1u);
    EXPECT_TRUE(result.getLines(2).empty());
}

// The order of lines within a column follows the search direction: in grid columns 0 to 2 the wall
// from row 50 comes before the one from row 5, in column 3 after it. Column 2 equals N / 2 and
// still descends, hence the <= below.
TEST(DetectLinesInScan, LinesRunDownwardsInTheFirstHalfAndUpwardsBeyond) {
    GridScan scan(100, 8, 1);
    scan.profileColumns = 4;  // N / 2 = 2: grid columns 0 ... 2 descending, 3 ascending
    wall(scan, 0, 8, 5, 40);
    wall(scan, 0, 8, 50, 95);
    const LD::Result result = LD::detectLines(&scan);
    for (int g = 0; g < 4; ++g) {
        const auto& lines = result.getLines(g);
        ASSERT_EQ(lines.size(), 2u) << g;
        if (g <= 2) {
            EXPECT_GT(lines[0].firstPixel.y, lines[1].firstPixel.y) << g;
        } else {
            EXPECT_LT(lines[0].firstPixel.y, lines[1].firstPixel.y) << g;
        }
    }
}

}  // namespace
