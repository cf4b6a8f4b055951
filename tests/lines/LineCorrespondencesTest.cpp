/*
 * Exercises the line-correspondence stages on small synthetic data: base lines are fitted to grid
 * scans or range profiles, tested pairwise for intersection, linked in a graph, grouped into
 * planar features, merged into targets, and rated against targets or split into sub-targets. Many
 * cases skip the earlier stages by writing lines, features, targets or index images straight into
 * the members of an ExposedStandard or ExposedZ object and then calling one method. The entries
 * refer to each other by index, so lines come first, then the features naming them, then
 * populations and targets. The helpers near the top and in the stage namespaces build geometry
 * whose distances, angles and times fall on a chosen side of a limit. Expected values therefore
 * depend on the default parameters as well as on the numbers in the helpers.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <tbb/global_control.h>

#include "GridScan.h"
#include "LineCorrespondencesTestAccess.h"
#include "TestSupport.h"
#include "ambula/foundation/Exceptions.h"
#include "ambula/lines/Normal16.h"
#include "data/TimeConversion.h"

namespace LD = Ux::Ambula::LinesDetection;
using Ux::Ambula::ExposedStandard;
using Ux::Ambula::ExposedZ;
using Ux::Ambula::LineCorrespondencesBase;
using Ux::Ambula::LineGraph;
using ambula_test::GridScan;
using Line = LineCorrespondencesBase::Line;
using Detections = LineCorrespondencesBase::Detections;

namespace {

auto standardParams() { return Ux::Ambula::defaultParams<Ux::Ambula::LineCorrespondences::Params>(); }
auto zParams() { return Ux::Ambula::defaultParams<Ux::Ambula::LineCorrespondencesZTranslation::Params>(); }

// No line detector runs here: the result carries only a point accessor, which is enough to pass
// the constructor's checks. The accessor is built from the address of the scan, so the scan has to
// live at least as long as the result is used.
std::shared_ptr<const LD::Result> scanResult(const GridScan& scan) {
    return std::make_shared<const LD::Result>(LD::createPointAccessor(&scan, Device::Quibo));
}

// Runs the detector on a single profile of three default-constructed points. The one map entry
// gives the result one profile column, which the test of failing detections relies on when it
// clears the line table.
std::shared_ptr<const LD::Result> profileResult() {
    std::map<long long, std::shared_ptr<const mapping::RangefinderData>> map;
    std::vector<mapping::TimedRangefinderPoint> ranges(3);
    map[1] = std::make_shared<const mapping::RangefinderData>(mapping::Time(0.0), mapping::Vector3<double>(), ranges);
    return std::make_shared<const LD::Result>(LD::detectLines(map));
}

TEST(LineGraphComponents, SetsAreNumberedByTheirSmallestVertex) {
    LineGraph graph;
    boost::add_edge(0, 1, graph);
    // Naming vertex 4 grows the graph to five vertices, so vertex 2 exists without an edge and
    // must come out as a set of its own. The labels index the returned sets: vertices 3 and 4 get
    // label 2 because {0, 1} and {2} start at smaller vertices.
    boost::add_edge(3, 4, graph);
    std::vector<int> labels;
    const auto sets = Ux::Ambula::connectedComponentSets(graph, &labels);
    EXPECT_EQ(sets, (std::vector<std::set<int>>{{0, 1}, {2}, {3, 4}}));
    EXPECT_EQ(labels, (std::vector<int>{0, 0, 1, 2, 2}));
    EXPECT_TRUE(Ux::Ambula::connectedComponentSets(LineGraph()).empty());
}

TEST(LineCorrespondencesModel, DetectionsAreNumberedByScanThenDevice) {
    // The scan called empty has no detections, so it takes no index and does not appear among the
    // related scans. The three indices go to a with Hokuyo, a with Quibo and b with Quibo.
    GridScan a(10, 10, 1), empty(10, 10, 1), b(10, 10, 1);
    const Detections detections = {{&a, {{Device::Quibo, scanResult(a)}, {Device::Hokuyo, profileResult()}}},
                                   {&empty, {}},
                                   {&b, {{Device::Quibo, scanResult(b)}}}};
    ExposedStandard object(detections, Ux::Ambula::identityTrajectory(0, 1), standardParams());
    ASSERT_EQ(object.lineDetections.size(), 3u);
    EXPECT_EQ(object.getLineDetectionScan(0), &a);
    // Hokuyo comes first although the entry for scan a lists Quibo first, so the order of the
    // initialiser does not decide the numbering within a scan.
    EXPECT_EQ(object.getLineDetection(0).device, Device::Hokuyo);
    EXPECT_EQ(object.getLineDetection(1).device, Device::Quibo);
    EXPECT_EQ(object.getLineDetectionScan(1), &a);
    EXPECT_EQ(object.getLineDetectionScan(2), &b);
    EXPECT_EQ(ambula_test::outOfRangeText([&] { object.getLineDetection(3); }), "invalid map<K, T> key");
    const auto related = object.getRelatedScans();
    EXPECT_EQ(related.size(), 2u);
    // The scans are ordered by address. The relative addresses of a and b are not fixed, so the
    // test checks only that the sequence is sorted, and scan a counts once in spite of its two
    // detections.
    EXPECT_TRUE(std::is_sorted(related.begin(), related.end(), std::less<>()));
    // Construction already allocates the graph. The later stages can add edges to it without
    // creating it themselves.
    EXPECT_TRUE(object.lineGraph);
    EXPECT_EQ(boost::num_edges(*object.lineGraph), 0u);
}

TEST(LineCorrespondencesModel, FindLineSearchesScannerLinesOnly) {
    GridScan a(10, 10, 1);
    const Detections detections = {{&a, {{Device::Quibo, scanResult(a)}, {Device::Hokuyo, profileResult()}}}};
    ExposedStandard object(detections, Ux::Ambula::identityTrajectory(0, 1), standardParams());
    Line scanner, lidar;
    scanner.device = Device::Quibo;
    // Detection 0 is the Hokuyo result and detection 1 the Quibo result of the same scan,
    // following the numbering by device. The two lines differ only in device and detection index
    // and share their pixels.
    scanner.detectionIndex = 1;
    scanner.detectedLine.firstPixel = {4, 2};
    scanner.detectedLine.lastPixel = {5, 8};
    lidar = scanner;
    lidar.device = Device::Hokuyo;
    lidar.detectionIndex = 0;
    // findLine returns a position in this vector, not a detection index. The line-LIDAR line is
    // put first so that a search ignoring the device would stop at position 0 instead of 1.
    object.lines = {lidar, scanner};
    // The largest size_t value stands for "no line found", so callers have to compare with it
    // before using the result as an index.
    const std::size_t none = std::numeric_limits<std::size_t>::max();
    // The last pixel belongs to the line: {5, 8} is found, while {6, 8} is one column further and
    // is not. The later query {4, 3} lies between the two end pixels and is found as well.
    EXPECT_EQ(object.findLine(1, {5, 8}), 1u);
    EXPECT_EQ(object.findLine(1, {6, 8}), none);
    EXPECT_EQ(object.findLine(0, {4, 2}), none);  // a line-LIDAR line covers it
    EXPECT_EQ(object.findLine(&a, Device::Quibo, {4, 3}), 1u);
    EXPECT_EQ(object.findLine(&a, Device::Hokuyo, {4, 3}), none);
    // A line that is in no feature yields -1 for both its feature and its target, since the target
    // is reached through the feature.
    EXPECT_EQ(object.getFeatureOfLine(1), -1);
    EXPECT_EQ(object.getTargetOfLine(1), -1);
    object.features.push_back({{0, 1}, 0, 7, nullptr});
    EXPECT_EQ(object.getFeatureOfLine(1), 0);
    EXPECT_EQ(object.getTargetOfLine(1), 7);
}

TEST(LineCorrespondencesModel, RefusesBadDetections) {
    // The scans are held by pointer so that their addresses stay valid while this vector grows;
    // the detections keep those raw addresses.
    std::vector<std::unique_ptr<GridScan>> scans;
    Detections many;
    // Builds 257 detections, one above the limit. Removing the last one leaves exactly 256, which
    // must still be accepted, so both sides of the limit are covered with the same data.
    for (int i = 0; i < 257; ++i) {
        scans.push_back(std::make_unique<GridScan>(2, 2, 1));
        many.push_back({scans.back().get(), {{Device::Quibo, scanResult(*scans.back())}}});
    }
    EXPECT_INTERNAL_ERROR(ExposedStandard(many, {}, standardParams()), "More than 256 line detections.");
    many.pop_back();
    EXPECT_EQ(ExposedStandard(many, {}, standardParams()).lineDetections.size(), 256u);

    GridScan a(2, 2, 1);
    // The following constructions each break one precondition, so the message shows which check
    // refused the input: a scan pointer, a result, an accessor within the result, and finally the
    // parameters.
    EXPECT_INTERNAL_ERROR(
        ExposedStandard(Detections{{nullptr, {{Device::Quibo, scanResult(a)}}}}, {}, standardParams()),
        "Line detection without scan.");
    EXPECT_INTERNAL_ERROR(ExposedStandard(Detections{{&a, {{Device::Quibo, nullptr}}}}, {}, standardParams()),
                          "Line detection without result.");
    EXPECT_INTERNAL_ERROR(ExposedStandard(Detections{{&a, {{Device::Quibo, std::make_shared<const LD::Result>()}}}}, {},
                                          standardParams()),
                          "Line detection without point accessor.");
    EXPECT_INTERNAL_ERROR(ExposedStandard({}, {}, {}), "No parameters provided.");
}

TEST(LineCorrespondencesModel, VariantsDifferInTheirVirtualOperations) {
    const ExposedStandard standard({}, {}, standardParams());
    const ExposedZ z({}, {}, zParams());
    // The standard variant uses both devices, while the Z-translation variant leaves out the line
    // LIDAR. The graph stage depends on this answer when it decides which detections to turn into
    // lines.
    EXPECT_TRUE(standard.useDevice(Device::Hokuyo));
    EXPECT_TRUE(standard.useDevice(Device::Quibo));
    EXPECT_FALSE(z.useDevice(Device::Hokuyo));
    EXPECT_TRUE(z.useDevice(Device::Quibo));
    EXPECT_TRUE(standard.createPlaneToPlaneCostTerms());
    EXPECT_FALSE(z.createPlaneToPlaneCostTerms());
    EXPECT_NE(standard.getParams(), nullptr);
}

// --- base lines ---

// A wall x = 3 in the scanner frame over rows [r0, r1) of columns [c0, c1).
void wall(GridScan& scan, int c0, int c1, int r0, int r1) {
    // Column c lies at y = 0.01 c and row r at z = -1 + 0.01 r. Rows 10 to 40 therefore run from z
    // = -0.9 to -0.6. The upper bounds are exclusive, so a line ending in row 40 needs r1 = 41.
    for (int c = c0; c < c1; ++c)
        for (int r = r0; r < r1; ++r)
            scan.setPoint(r, c, {3.0f, 0.01f * static_cast<float>(c), -1.0f + 0.01f * static_cast<float>(r)});
}

// Provides a scan of 100 rows and 24 columns with everything needed to convert one detected line.
// The order of the members matters: the result takes the address of the scan, and both the
// trajectory and the object are built from trajectoryData. Points may be set after construction,
// because the accessor reads the scan when a line is converted.
struct BaseLineFixture {
    GridScan scan{100, 24, 1};
    LD::Result result{LD::createPointAccessor(&scan, Device::Quibo)};
    TrajectoryData trajectoryData = Ux::Ambula::identityTrajectory(0, 1);
    Trajectory trajectory = trajectoryData.buildTrajectoryFromTrajectoryNodes(Device::Hokuyo);
    ExposedStandard object{{}, trajectoryData, standardParams()};

    // The point buffer is a work area the conversion asks for; its content is discarded here. An
    // empty vector means that the line was dropped.
    std::vector<Line::BaseLine> convert(const LD::Result::Line& line, bool check) {
        std::vector<Kv_1_1::Vec3d<double>> points;
        return object.convertToBaseLine(trajectory, TrafoT<double>(), result, line, points, check);
    }
    LD::Result::Line detected(int g, int fromRow, int toRow) {
        // The line is added to a separate result sharing the accessor, so the fixture's own result
        // gains no lines. Grid column g stands for two scan columns: g = 5 covers columns 10 and
        // 11.
        LD::Result r(result.accessor);
        r.addLine({g, fromRow}, {g, toRow}, 0, 0.0f, 0);
        return r.getLines(g).front();
    }
};

TEST(ConvertToBaseLine, AScannerLineGivesOneBaseLinePerColumn) {
    BaseLineFixture f;
    // Columns 10 and 11 are exactly the pair behind grid column 5, and row 40 is the last row with
    // a point, so the detected line is covered completely.
    wall(f.scan, 10, 12, 10, 41);
    const auto bases = f.convert(f.detected(5, 10, 40), true);
    ASSERT_EQ(bases.size(), 2u);
    EXPECT_EQ(bases[0].info.column, 10);
    EXPECT_EQ(bases[1].info.column, 11);
    for (const auto& b : bases) {
        EXPECT_LE(b.tStart, b.tEnd);
        // The sign of the direction is left open; what is fixed is that it runs along z and that
        // the start parameter does not exceed the end parameter.
        EXPECT_NEAR(std::abs(b.direction.z()), 1.0f, 1e-5f);
        EXPECT_LT(b.info.rmsDistance, 1e-5f);
        EXPECT_EQ(b.info.devicePosition, Eigen::Vector3f::Zero());
        // The rows of the ends come back from their parameters.
        EXPECT_NEAR(b.info.rowOfParameter(b.tStart), 10.0, 1e-3);
        EXPECT_NEAR(b.info.rowOfParameter(b.tEnd), 40.0, 1e-3);
    }
    Line line;
    ASSERT_TRUE(
        f.object.makeLine(f.trajectory, TrafoT<double>(), f.result, f.detected(5, 10, 40), 3, Device::Quibo, line));
    // The wall is at x = 3 and the scanner at the origin, so the normal has to point along -x,
    // back to the device. The cross product of two directions alone would leave that sign open.
    EXPECT_NEAR((line.normal - Eigen::Vector3f(-1, 0, 0)).norm(), 0.0f, 1e-4f);
    EXPECT_EQ(line.detectionIndex, 3);
    // normalToZ must be the rotation for this very normal. Whoever changes the normal of a line
    // later has to recompute it for the two to stay consistent.
    EXPECT_NEAR((line.normalToZ * line.normal - Eigen::Vector3f::UnitZ()).norm(), 0.0f, 1e-5f);
}

TEST(ConvertToBaseLine, ColumnsWithTooFewPointsDropTheLine) {
    BaseLineFixture f;
    // Column 10 has 31 points and would convert by itself. The line is still dropped as a whole,
    // because a Line needs two base lines and column 11 offers only three points.
    wall(f.scan, 10, 11, 10, 41);
    wall(f.scan, 11, 12, 10, 13);  // three points in column 11
    EXPECT_TRUE(f.convert(f.detected(5, 10, 40), true).empty());
}

TEST(ConvertToBaseLine, NearPointsCountOnlyWithoutTheCheckAndMissingReturnsNever) {
    BaseLineFixture f;
    // Four points per column, one of them 0.3 from the scanner (squared length 0.09).
    for (int c = 10; c < 12; ++c) {
        for (int r = 10; r < 13; ++r) f.scan.setPoint(r, c, {3.0f, 0.0f, 0.1f * static_cast<float>(r)});
        f.scan.setPoint(13, c, {0.3f, 0.0f, 0.0f});
    }
    EXPECT_TRUE(f.convert(f.detected(5, 10, 13), true).empty());
    // Without the check the near point counts as the fourth of its column, so both columns
    // convert. The scanner must not filter by distance in this mode.
    EXPECT_EQ(f.convert(f.detected(5, 10, 13), false).size(), 2u);

    // A missing return (the zero vector) is never a point, also without the check: the line
    // through the four good points is not pulled towards the scanner.
    for (int c = 10; c < 12; ++c) {
        f.scan.setPoint(13, c, {3.0f, 0.0f, 1.3f});
        f.scan.setPoint(14, c, {0.0f, 0.0f, 0.0f});
    }
    const auto bases = f.convert(f.detected(5, 10, 14), false);
    ASSERT_EQ(bases.size(), 2u);
    // Had the zero vector in row 14 been used, the fit would run through points at x = 3 and one
    // at x = 0, which would show as a large residual and an origin away from the wall.
    EXPECT_LT(bases[0].info.rmsDistance, 1e-5f);
    EXPECT_NEAR(bases[0].origin.x(), 3.0f, 1e-5f);
}

// The heights belong to four consecutive rows, starting at row 10. The flag says whether the line
// converts when the check is on.
struct MonotonicCase {
    std::vector<float> z;
    bool converts;
};

TEST(ConvertToBaseLine, PointsMustRunMonotonicallyWithTheCheck) {
    // The repeated 0.2 in the first case shows that equal neighbours are allowed. In the second
    // case the height falls from 0.3 to 0.2 after rising, which turns the direction and drops the
    // line.
    const MonotonicCase cases[] = {{{0.1f, 0.2f, 0.2f, 0.3f}, true}, {{0.1f, 0.3f, 0.2f, 0.4f}, false}};
    for (const MonotonicCase& c : cases) {
        BaseLineFixture f;
        for (int col = 10; col < 12; ++col)
            for (int r = 0; r < 4; ++r) f.scan.setPoint(10 + r, col, {3.0f, 0.0f, c.z[static_cast<std::size_t>(r)]});
        EXPECT_EQ(!f.convert(f.detected(5, 10, 13), true).empty(), c.converts);
        // The same points convert with the check off, so the order of the points is the only thing
        // that made the second case fail.
        EXPECT_EQ(f.convert(f.detected(5, 10, 13), false).size(), 2u);
    }
}

TEST(ConvertToBaseLine, EqualEndRowsGiveAConstantRow) {
    BaseLineFixture f;
    wall(f.scan, 10, 12, 10, 41);
    LD::Result::Line line = f.detected(5, 10, 40);
    // Only the row of the last pixel changes, so both ends name row 10 and the mapping has no
    // slope. It must then return exactly 10 for parameters inside and outside the segment.
    line.lastPixel.y = line.firstPixel.y;
    const auto bases = f.convert(line, true);
    ASSERT_EQ(bases.size(), 2u);
    for (const double s : {-1.0, 0.0, 0.3, 2.0}) EXPECT_EQ(bases[0].info.rowOfParameter(s), 10.0);
}

TEST(ConvertToBaseLine, TimesOutsideTheTrajectoryDropTheLine) {
    BaseLineFixture f;
    wall(f.scan, 10, 12, 10, 41);
    // The same wall converts with the fixture's trajectory from 0 to 1 s. Here the trajectory
    // covers 5 to 6 s, and the one passed as an argument counts, not the one the object was built
    // with.
    const TrajectoryData late = Ux::Ambula::identityTrajectory(5, 6);
    const Trajectory trajectory = late.buildTrajectoryFromTrajectoryNodes(Device::Hokuyo);
    std::vector<Kv_1_1::Vec3d<double>> points;
    EXPECT_TRUE(f.object.convertToBaseLine(trajectory, TrafoT<double>(), f.result, f.detected(5, 10, 40), points, true)
                    .empty());
}

TEST(MakeLine, ALineLidarLineIsDoubledWithinItsPlane) {
    // A profile along the wall x = 2, seen from the origin.
    std::vector<mapping::TimedRangefinderPoint> ranges;
    // The 60 points run from y = -0.6 to 0.58. Their times are offsets that end at 0 for the last
    // point and start at -0.0059 for the first.
    for (int i = 0; i < 60; ++i) {
        mapping::TimedRangefinderPoint p;
        p.position = {2.0f, -0.6f + 0.02f * static_cast<float>(i), 0.0f};
        p.time = -0.0001f * static_cast<float>(59 - i);
        ranges.push_back(p);
    }
    std::map<long long, std::shared_ptr<const mapping::RangefinderData>> map;
    map[5000000] =
        std::make_shared<const mapping::RangefinderData>(mapping::Time(0.5), mapping::Vector3<double>(), ranges);
    const LD::Result result = LD::detectLines(map);
    // The whole profile has to come out as one line, because the test takes element 0 of column 0
    // below.
    ASSERT_EQ(result.getLines(0).size(), 1u);
    const TrajectoryData data = Ux::Ambula::identityTrajectory(0, 1);
    const Trajectory trajectory = data.buildTrajectoryFromTrajectoryNodes(Device::Hokuyo);
    const ExposedStandard object({}, data, standardParams());
    Line line;
    ASSERT_TRUE(object.makeLine(trajectory, TrafoT<double>(), result, result.getLines(0)[0], 0, Device::Hokuyo, line));
    EXPECT_NEAR((line.normal - Eigen::Vector3f(-1, 0, 0)).norm(), 0.0f, 0.02f);
    // One profile gives only one line in space, which does not fix a plane. The second base line
    // is therefore parallel to the first and shifted by 0.2 at a right angle to both the direction
    // and the normal. Here the line runs along y and the normal along x, so the shift is along z.
    const Eigen::Vector3f offset = line.baseLines[0].origin - line.baseLines[1].origin;
    EXPECT_NEAR(offset.norm(), 0.2f, 1e-5f);
    EXPECT_NEAR(offset.dot(line.normal), 0.0f, 1e-5f);  // both in the plane of the normal
    EXPECT_NEAR(offset.dot(line.baseLines[0].direction), 0.0f, 1e-5f);
    EXPECT_EQ(line.baseLines[0].direction, line.baseLines[1].direction);
    EXPECT_EQ(line.baseLines[0].info.column, 0);

    // A device that is neither the scanner nor the line LIDAR is refused with an error, not with
    // the return value false.
    Line unknown;
    EXPECT_INTERNAL_ERROR(
        object.makeLine(trajectory, TrafoT<double>(), result, result.getLines(0)[0], 0, Device::Gravity, unknown),
        "Unknown device.");
}

// --- synthetic lines ---

// A line whose base lines run from a0 to a1 and from b0 to b1.
Line syntheticLine(const Eigen::Vector3f& a0, const Eigen::Vector3f& a1, const Eigen::Vector3f& b0,
                   const Eigen::Vector3f& b1, const Eigen::Vector3f& normal, Device device, double seconds,
                   const Eigen::Vector3f& platform = Eigen::Vector3f(0, 0, 1)) {
    Line line;
    // Row k holds the start and the end of base line k, so the loop can treat both base lines
    // alike.
    const Eigen::Vector3f ends[2][2] = {{a0, a1}, {b0, b1}};
    for (int k = 0; k < 2; ++k) {
        Line::BaseLine& b = line.baseLines[static_cast<std::size_t>(k)];
        b.origin = ends[k][0];
        // The origin is the start point and the direction has unit length, so a parameter is the
        // distance from the start. A base line from x = -1 to x = 1 runs from tStart = 0 to tEnd =
        // 2.
        b.direction = (ends[k][1] - ends[k][0]).normalized();
        b.tStart = 0.0f;
        b.tEnd = (ends[k][1] - ends[k][0]).norm();
        b.info.time = TimeConversion::convertToIntegerTime(seconds);
        // The pose of the platform is built first and then inverted, because the field maps world
        // to platform. devicePosition below keeps the position itself in world coordinates.
        b.info.worldToPlatform =
            TrafoT<double>(platform.cast<double>(), Eigen::Quaterniond::Identity(), true).inverse();
        b.info.devicePosition = platform;
    }
    line.normal = normal.normalized();
    // Derived from the normal just set. Tests that overwrite the normal afterwards leave this
    // rotation at its old value.
    line.normalToZ = Eigen::Quaternionf::FromTwoVectors(line.normal, Eigen::Vector3f::UnitZ());
    line.device = device;
    return line;
}

// A scanner line in the plane z = height along the direction at `degrees` about z through
// the point `centre`, 2 m long, its base lines 1 cm apart.
Line lineInPlane(double degrees, const Eigen::Vector3f& centre, float height, Device device = Device::Quibo,
                 double seconds = 0.0) {
    // d runs along the line and side is at a right angle to it within the plane. For 90 degrees
    // and the centre (0.9, 0, 0), d is (0, 1, 0) and side is (-1, 0, 0), so the base lines lie at
    // x = 0.895 and x = 0.905 and run from y = -1 to 1.
    const float a = static_cast<float>(degrees * M_PI / 180.0);
    const Eigen::Vector3f d(std::cos(a), std::sin(a), 0.0f), side(-std::sin(a), std::cos(a), 0.0f);
    const Eigen::Vector3f c = centre + Eigen::Vector3f(0, 0, height);
    return syntheticLine(c - d + 0.005f * side, c + d + 0.005f * side, c - d - 0.005f * side, c + d - 0.005f * side,
                         Eigen::Vector3f::UnitZ(), device, seconds);
}

// One row of the table: a name for the failure message, the two lines and the answer expected from
// the standard variant.
struct IntersectCase {
    const char* name;
    Line a, b;
    bool standard;
};

TEST(Intersect, TableOfTheStandardVariant) {
    const ExposedStandard object({}, {}, standardParams());
    const auto* p = object.getParams()->lineCorrespondences_IntersectParams();
    const long long oneSecond = TimeConversion::convertToIntegerTime(1.0);
    const Eigen::Vector3f o = Eigen::Vector3f::Zero();
    Line tilted = lineInPlane(90, o, 0.002f, Device::Quibo, 2.0);
    // Only the normal is turned, by 0.5 rad or 28.6 degrees; the base lines stay horizontal. This
    // leaves the angle between the normals as the only difference to the accepted pair.
    tilted.normal = Eigen::Vector3f(0.0f, std::sin(0.5f), std::cos(0.5f));
    Line lidarNear0 = lineInPlane(0, o, 0.0f, Device::Hokuyo), lidarNear1 = lidarNear0;
    for (Line::BaseLine& b : lidarNear0.baseLines) b.origin.z() = 0.03f;
    lidarNear0.baseLines[0].origin.z() = 0.001f;
    for (Line::BaseLine& b : lidarNear1.baseLines) b.origin.z() = 0.001f;
    lidarNear1.baseLines[0].origin.z() = 0.03f;
    const IntersectCase cases[] = {
        {"crossing at 90 degrees in the middles", lineInPlane(0, o, 0.0f),
         lineInPlane(90, o, 0.002f, Device::Quibo, 2.0), true},
        {"crossing at 5 degrees", lineInPlane(0, o, 0.0f), lineInPlane(5, o, 0.002f, Device::Quibo, 2.0), false},
        {"crossing 5 % from an end", lineInPlane(0, o, 0.0f),
         lineInPlane(90, Eigen::Vector3f(0.9f, 0, 0), 0.002f, Device::Quibo, 2.0), false},
        {"every distance 0", lineInPlane(0, o, 0.0f), lineInPlane(90, o, 0.0f, Device::Quibo, 2.0), false},
        {"scanner lines 0.5 s apart", lineInPlane(0, o, 0.0f), lineInPlane(90, o, 0.002f, Device::Quibo, 0.5), false},
        {"two line-LIDAR lines", lineInPlane(0, o, 0.0f, Device::Hokuyo),
         lineInPlane(90, o, 0.002f, Device::Hokuyo, 2.0), false},
        {"normals 29 degrees apart", lineInPlane(0, o, 0.0f), tilted, false},
        {"farther than MaxDistance", lineInPlane(0, o, 0.0f), lineInPlane(90, o, 0.2f, Device::Quibo, 2.0), false},
        {"scanner line nearer the line-LIDAR base line 0", lidarNear0, lineInPlane(90, o, 0.0f, Device::Quibo, 2.0),
         true},
        {"scanner line nearer the line-LIDAR base line 1", lidarNear1, lineInPlane(90, o, 0.0f, Device::Quibo, 2.0),
         false},
    };
    for (const IntersectCase& c : cases) EXPECT_EQ(object.intersect(c.a, c.b, p, oneSecond), c.standard) << c.name;
    // Without a minimum time distance the time test is off.
    EXPECT_TRUE(object.intersect(lineInPlane(0, o, 0.0f), lineInPlane(90, o, 0.002f, Device::Quibo, 0.5), p, 0));
}

TEST(Intersect, ZTranslationVariantComparesInTheWorldPlaneWithItsOwnLimits) {
    const ExposedZ object({}, {}, zParams());
    const auto* p = object.getParams()->lineCorrespondences_IntersectParams();
    const Eigen::Vector3f o = Eigen::Vector3f::Zero();
    // A gap of 0.5 in height is accepted here, although the standard variant refuses 0.2. The
    // limit still exists: 2.0 is refused in the next check.
    EXPECT_TRUE(object.intersect(lineInPlane(0, o, 0.0f), lineInPlane(90, o, 0.5f, Device::Quibo, 2.0), p, 0));
    EXPECT_FALSE(object.intersect(lineInPlane(0, o, 0.0f), lineInPlane(90, o, 2.0f, Device::Quibo, 2.0), p, 0));
    Line steep = lineInPlane(90, o, 0.002f, Device::Quibo, 2.0);
    steep.normal = Eigen::Vector3f(0.0f, std::sin(0.5f), std::cos(0.5f));  // 28.6 degrees > 25
    EXPECT_FALSE(object.intersect(lineInPlane(0, o, 0.0f), steep, p, 0));
}

// The expected outcome is given separately for the two variants, as the same normal and level can
// be kept by one and dropped by the other.
struct FilterCase {
    Eigen::Vector3f normal;
    int level;
    bool standardKeeps, zKeeps;
};

TEST(FilterColLines, TableOfBothVariants) {
    const ExposedStandard standard({}, {}, standardParams());
    const ExposedZ z({}, {}, zParams());
    // The standard variant drops just the downward normal on level 1. The Z-translation variant
    // keeps only the vertical normals on level 0: it also drops the upward one on level 1 and the
    // horizontal ones on both levels tried.
    const FilterCase cases[] = {
        {{0, 0, -1}, 1, false, false}, {{0, 0, -1}, 0, true, true}, {{0, 0, 1}, 1, true, false},
        {{0, 0, 1}, 0, true, true},    {{1, 0, 0}, 0, true, false}, {{1, 0, 0}, 2, true, false},
    };
    for (const FilterCase& c : cases) {
        Line line = lineInPlane(0, Eigen::Vector3f::Zero(), 0.0f);
        line.normal = c.normal;
        line.detectedLine.level = c.level;
        // Both filters change the vector they are given, so each variant gets its own copy of the
        // line.
        std::vector<Line> s{line}, zz{line};
        standard.filterColLines(s);
        z.filterColLines(zz);
        EXPECT_EQ(s.size(), c.standardKeeps ? 1u : 0u) << c.normal.transpose() << " level " << c.level;
        EXPECT_EQ(zz.size(), c.zKeeps ? 1u : 0u) << c.normal.transpose() << " level " << c.level;
    }
    // A column that starts with a line-LIDAR line stays as it is in the standard variant.
    Line lidar = lineInPlane(0, Eigen::Vector3f::Zero(), 0.0f, Device::Hokuyo), down = lidar;
    // By itself this line would be dropped, as the first row of the table shows. It stays only
    // because a line-LIDAR line is in front of it.
    down.device = Device::Quibo;
    down.normal = {0, 0, -1};
    down.detectedLine.level = 1;
    std::vector<Line> column{lidar, down};
    standard.filterColLines(column);
    EXPECT_EQ(column.size(), 2u);
}

// offset is the height between two parallel lines. The flags tell whether they get an edge and
// whether they are recorded as anti-corresponding; with neither set, the lines are unrelated.
struct ColumnCase {
    float offset;
    bool joined, anti;
};

TEST(ColumnCorrespondences, ParallelLinesOnOnePlaneAreJoinedAndCloseOnesAntiCorrespond) {
    // At 3 mm the lines count as one plane and are joined. At 2 cm they are too far apart for one
    // plane but near enough to be two separate surfaces, so each excludes the other. At 10 cm no
    // statement is made.
    const ColumnCase cases[] = {{0.003f, true, false}, {0.02f, false, true}, {0.1f, false, false}};
    for (const ColumnCase& c : cases) {
        ExposedStandard object({}, {}, standardParams());
        object.lines = {lineInPlane(0, Eigen::Vector3f::Zero(), 0.0f),
                        lineInPlane(0, Eigen::Vector3f(0.3f, 0.5f, 0.0f), c.offset)};
        object.determineColCorrespondences({0, 2});
        EXPECT_EQ(boost::num_edges(*object.lineGraph), c.joined ? 1u : 0u) << c.offset;
        // The exclusion is stored on both lines, so a search starting from either one finds it.
        EXPECT_EQ(object.lines[0].antiCorrespondences.count(1), c.anti ? 1u : 0u) << c.offset;
        EXPECT_EQ(object.lines[1].antiCorrespondences.count(0), c.anti ? 1u : 0u) << c.offset;
        if (c.joined) {
            const auto edge = *boost::edges(*object.lineGraph).first;
            // Kind 2 marks edges between lines of a column. The edges from crossing lines that the
            // spatial stage adds have kind 1.
            EXPECT_EQ((*object.lineGraph)[edge].edgeKind, 2);
        }
    }
}

// --- plane fits ---

struct RansacFixture {
    ExposedStandard object{{}, {}, standardParams()};
    RansacFixture() {
        // Six scanner lines on z = 0 around the origin, one tilted by 1 degree, one by 3.
        for (int k = 0; k < 6; ++k)
            object.lines.push_back(lineInPlane(30.0 * k, Eigen::Vector3f(0.1f * k, -0.05f * k, 0.0f), 0.0f));
        for (const double tilt : {1.0, 3.0}) {
            const float t = static_cast<float>(tilt * M_PI / 180.0);
            const Eigen::Vector3f d(std::cos(t), 0.0f, std::sin(t));
            object.lines.push_back(syntheticLine(-d + Eigen::Vector3f(0, 0.3f, 0), d + Eigen::Vector3f(0, 0.3f, 0),
                                                 -d + Eigen::Vector3f(0, 0.31f, 0), d + Eigen::Vector3f(0, 0.31f, 0),
                                                 Eigen::Vector3f::UnitZ(), Device::Quibo, 0.0));
        }
    }
};

TEST(RansacPlaneFit, AcceptsLinesWithinTheAngleAndOrientsTowardThePlatform) {
    RansacFixture f;
    // A sampled line always belongs to its candidate; these seeds (the index counts) draw
    // neither tilted line, so whether it joins is the inlier test's decision: the line at
    // 89 degrees to the normal joins, the one at 87 does not.
    const std::set<int> withSlightTilt{0, 1, 2, 3, 4, 5, 6}, withTilt{0, 1, 2, 3, 4, 5, 7};
    Ux::LSFitPlane::PlaneParam plane;
    // The threshold is cos 88 degrees = 0.0349, compared with the cosine between a line's
    // direction and the plane normal. The 1 degree tilt gives 0.0175 and passes, the 3 degree tilt
    // gives 0.0523 and fails.
    std::vector<int> tilted = f.object.ransacPlaneFit(withTilt, 0.01, std::cos(88.0 * M_PI / 180.0), 20, plane);
    // The inliers are compared as a set, so the result is sorted before each comparison with a
    // written list.
    std::sort(tilted.begin(), tilted.end());
    EXPECT_EQ(tilted, (std::vector<int>{0, 1, 2, 3, 4, 5}));
    const std::set<int> all = withSlightTilt;
    std::vector<int> found = f.object.ransacPlaneFit(all, 0.01, std::cos(88.0 * M_PI / 180.0), 20, plane);
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (std::vector<int>{0, 1, 2, 3, 4, 5, 6}));
    EXPECT_GT(plane.normal.z(), 0.999);  // toward the platform at z = 1

    Ux::LSFitPlane::PlaneParam again;
    // The same input has to give the same lines and exactly the same normal, so the random samples
    // must not depend on anything that changes between calls.
    std::vector<int> second = f.object.ransacPlaneFit(all, 0.01, std::cos(88.0 * M_PI / 180.0), 20, again);
    std::sort(second.begin(), second.end());
    EXPECT_EQ(second, found);
    EXPECT_EQ(again.normal, plane.normal);

    // Vector input gives the same set.
    const std::vector<int> asVector(all.begin(), all.end());
    // The ids are passed in ascending order, as the set delivers them, so both overloads see the
    // same sequence and draw the same samples.
    std::vector<int> third = f.object.ransacPlaneFit(asVector, 0.01, std::cos(88.0 * M_PI / 180.0), 20, again);
    std::sort(third.begin(), third.end());
    EXPECT_EQ(third, found);
}

TEST(RansacPlaneFit, IterationsInParallelGiveTheSerialResult) {
    // Three horizontal planes 5 cm and 30 cm apart with 12, 8 and 5 scanner lines, and three
    // line-LIDAR lines that use up draws: samples from one plane, from two, and rejected ones.
    ExposedStandard object({}, {}, standardParams());
    std::vector<int> ids;
    // The ids follow the planes: 0 to 11 at height 0, 12 to 19 at 0.05 and 20 to 24 at 0.3. The
    // three line-LIDAR lines added afterwards get 25 to 27.
    const std::pair<float, int> planes[] = {{0.0f, 12}, {0.05f, 8}, {0.3f, 5}};
    for (const auto& [height, count] : planes) {
        for (int k = 0; k < count; ++k) {
            ids.push_back(static_cast<int>(object.lines.size()));
            object.lines.push_back(lineInPlane(17.0 * k, Eigen::Vector3f(0.07f * k, 0.03f * k, 0.0f), height));
        }
    }
    for (int k = 0; k < 3; ++k) {
        ids.push_back(static_cast<int>(object.lines.size()));
        object.lines.push_back(lineInPlane(40.0 * k, Eigen::Vector3f::Zero(), 0.0f, Device::Hokuyo));
    }
    const double cosThreshold = std::cos(88.0 * M_PI / 180.0);
    // Empty before the first round, so the comparison at the end of the loop accepts any non-empty
    // result there.
    std::vector<int> previous;
    // Counts below, at and across the size of the blocks whose samples are drawn together.
    for (const int iterations : {1, 3, 64, 65, 150}) {
        Ux::LSFitPlane::PlaneParam many, one;
        const std::vector<int> parallel = object.ransacPlaneFit(ids, 0.01, cosThreshold, iterations, many);
        std::vector<int> serial;
        {
            // The limit to one thread holds only while this object lives. The extra scope ends it
            // before the next round, whose first fit has to run in parallel again.
            const tbb::global_control single(tbb::global_control::max_allowed_parallelism, 1);
            serial = object.ransacPlaneFit(ids, 0.01, cosThreshold, iterations, one);
        }
        ASSERT_FALSE(parallel.empty()) << iterations;
        // Compared without sorting, as the order of the ids must agree too. The plane is compared
        // for exact equality, so the best candidate must not depend on which iteration finishes
        // first.
        EXPECT_EQ(parallel, serial) << iterations;
        EXPECT_EQ(many.normal, one.normal) << iterations;
        EXPECT_EQ(many.center, one.center) << iterations;
        // A longer run draws the shorter one's samples first: it keeps that best or finds a
        // strictly larger one.
        std::vector<int> sorted = parallel;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_TRUE(sorted.size() > previous.size() || sorted == previous) << iterations;
        previous = sorted;
    }
}

TEST(RansacPlaneFit, ReturnsNothingWithoutIterationsOrSampleableLines) {
    RansacFixture f;
    Ux::LSFitPlane::PlaneParam plane;
    // A recognisable value that shows whether the plane was written. It has to be intact after the
    // unsuccessful calls, so callers must test the returned list before using the plane.
    plane.center = Eigen::Vector3d(7, 7, 7);
    EXPECT_TRUE(f.object.ransacPlaneFit(std::set<int>{0, 1, 2}, 0.01, 0.03, 0, plane).empty());
    EXPECT_TRUE(f.object.ransacPlaneFit(std::set<int>{}, 0.01, 0.03, 20, plane).empty());
    f.object.lines[1].device = Device::Hokuyo;
    f.object.lines[2].device = Device::Hokuyo;
    EXPECT_TRUE(f.object.ransacPlaneFit(std::vector<int>{0, 1, 2}, 0.01, 0.03, 20, plane).empty());
    EXPECT_EQ(plane.center, Eigen::Vector3d(7, 7, 7));
}

TEST(GetPlaneParam, EmptySetsGiveTheDefaultAndSharedLinesCountTwice) {
    RansacFixture f;
    // A feature without lines gives a plane with zero normal and zero centre. Such a normal is not
    // a unit vector, so an empty set has to be recognised before the plane is used.
    const auto none = f.object.getPlaneParam(LineCorrespondencesBase::Feature{}, nullptr);
    EXPECT_EQ(none.normal, Eigen::Vector3d::Zero());
    EXPECT_EQ(none.center, Eigen::Vector3d::Zero());
    const auto plane = f.object.getPlaneParam(LineCorrespondencesBase::Feature{{0, 1, 2}, 0, 0, nullptr}, nullptr);
    EXPECT_GT(plane.normal.z(), 0.999);
    f.object.features = {{{0, 1}, 0, 0, nullptr}, {{1, 6}, 0, 0, nullptr}};
    LineCorrespondencesBase::Target target;
    target.featureIds = {0, 1};
    const auto targetPlane = f.object.getPlaneParam(target, nullptr);
    const auto direct = f.object.getPlaneParam(LineCorrespondencesBase::Feature{{0, 1, 1, 6}, 0, 0, nullptr}, nullptr);
    EXPECT_NEAR((targetPlane.center - direct.center).norm(), 0.0, 1e-12);
    LineCorrespondencesBase::SubTarget sub;
    sub.lineIds = {2, 0};
    EXPECT_GT(f.object.getPlaneParam(sub, nullptr).normal.z(), 0.999);
}

// --- moving lines ---

TEST(GetNewLines, SameDataGivesTheLinesBackAndARigidMotionMovesThem) {
    const TrajectoryData data = Ux::Ambula::identityTrajectory(0, 10);
    ExposedStandard object({}, data, standardParams());
    // The first two lines have times within the trajectory of 0 to 10 s, and the third, at 20 s,
    // does not. The devices differ so that more than one device transform is used.
    object.lines = {lineInPlane(20, Eigen::Vector3f(1, 2, 0), 0.5f, Device::Quibo, 3.0),
                    lineInPlane(70, Eigen::Vector3f(-1, 0, 0), 1.5f, Device::Hokuyo, 4.0),
                    lineInPlane(0, Eigen::Vector3f::Zero(), 0.0f, Device::Quibo, 20.0)};  // outside
    // syntheticLine stored a platform at z = 1, while the poses of the trajectory are the
    // identity. The stored transform has to match the trajectory, otherwise the lines would move
    // by that difference even with unchanged data.
    for (Line& line : object.lines)
        for (Line::BaseLine& b : line.baseLines) b.info.worldToPlatform = TrafoT<double>();

    const auto same = object.getNewLines(data.deviceTrafos, data);
    ASSERT_EQ(same.size(), 3u);
    for (std::size_t i = 0; i < same.size(); ++i) {
        EXPECT_NEAR((same[i].baseLines[0].origin - object.lines[i].baseLines[0].origin).norm(), 0.0f, 1e-6f);
        EXPECT_NEAR((same[i].normal - object.lines[i].normal).norm(), 0.0f, 1e-6f);
    }

    const TrafoT<double> g(Eigen::Vector3d(0.5, -1.0, 0.2),
                           Eigen::Quaterniond(Eigen::AngleAxisd(0.4, Eigen::Vector3d(0.2, 0.3, 1).normalized())), true);
    TrajectoryData moved = data;
    // Multiplying from the left moves the whole trajectory by g in world coordinates. A line seen
    // from it then has to move by g as well: the origin is rotated and shifted, the direction and
    // the normal are only rotated.
    for (TrajectoryNode& node : moved.nodes) node.pose = g * node.pose;
    const auto lines = object.getNewLines(data.deviceTrafos, moved);
    const Eigen::Quaternionf q = g.rotation.cast<float>();
    for (std::size_t i = 0; i < 2; ++i) {
        for (int k = 0; k < 2; ++k) {
            const auto& before = object.lines[i].baseLines[static_cast<std::size_t>(k)];
            const auto& after = lines[i].baseLines[static_cast<std::size_t>(k)];
            EXPECT_NEAR((after.origin - (g * before.origin.cast<double>()).cast<float>()).norm(), 0.0f, 1e-5f);
            EXPECT_NEAR((after.direction - q * before.direction).norm(), 0.0f, 1e-4f);
            // A rigid motion keeps lengths, so the parameters along the base line are taken over
            // without change.
            EXPECT_EQ(after.tStart, before.tStart);
        }
        EXPECT_NEAR((lines[i].normal - q * object.lines[i].normal).norm(), 0.0f, 1e-4f);
    }
    EXPECT_EQ(lines[2].baseLines[0].origin, object.lines[2].baseLines[0].origin);  // time outside: unchanged

    // The devices passed have to agree with the trajectory data. An additional device is refused
    // even though no line uses it.
    std::unordered_map<Device, TrafoT<double>> unknown = data.deviceTrafos;
    unknown[Device::Gravity] = TrafoT<double>();
    EXPECT_EQ(ambula_test::outOfRangeText([&] { object.getNewLines(unknown, data); }),
              "invalid unordered_map<K, T> key");
    // The second line was recorded by Hokuyo, which is missing from this map, so looking up its
    // transform fails.
    std::unordered_map<Device, TrafoT<double>> partial{{Device::Quibo, TrafoT<double>()}};
    EXPECT_EQ(ambula_test::outOfRangeText([&] { object.getNewLines(partial, data); }), "invalid map<K, T> key");
}

// --- line image ---

TEST(LineImageTiles, RangesForTheTableSizes) {
    using R = std::vector<std::pair<int, int>>;
    // The pairs are start and length. Sizes up to 500 give one range. For 1200 the starts are 0,
    // 500 and 1000: the first takes 500, the second the remaining 700 and the third the last 200,
    // so the ranges may overlap. Size 0 gives no range.
    EXPECT_EQ(Ux::Ambula::tileRanges(500), (R{{0, 500}}));
    EXPECT_EQ(Ux::Ambula::tileRanges(300), (R{{0, 300}}));
    EXPECT_EQ(Ux::Ambula::tileRanges(1000), (R{{0, 1000}, {500, 500}}));
    EXPECT_EQ(Ux::Ambula::tileRanges(1200), (R{{0, 500}, {500, 700}, {1000, 200}}));
    EXPECT_TRUE(Ux::Ambula::tileRanges(0).empty());
}

TEST(FilterIsolatedColumns, KeepsColumnsThatShareARowWithANeighbour) {
    cv::Mat mask = cv::Mat::zeros(5, 8, CV_8U);
    // at takes the row first: this sets row 1 of column 2. Column 1 is set only in row 2 and
    // column 3 nowhere, so no neighbour shares row 1.
    mask.at<std::uint8_t>(1, 2) = 255;  // isolated column 2
    mask.at<std::uint8_t>(3, 5) = 255;  // columns 5 and 6 share row 3
    mask.at<std::uint8_t>(3, 6) = 255;
    mask.at<std::uint8_t>(0, 6) = 255;
    mask.at<std::uint8_t>(2, 0) = 255;  // border column 0 with column 1 sharing row 2
    mask.at<std::uint8_t>(2, 1) = 255;
    const cv::Mat out = Ux::Ambula::filterIsolatedColumns(mask);
    EXPECT_EQ(out.at<std::uint8_t>(1, 2), 0);
    EXPECT_EQ(out.at<std::uint8_t>(3, 5), 255);
    EXPECT_EQ(out.at<std::uint8_t>(3, 6), 255);
    // Columns are kept or cleared as a whole. Row 0 of column 6 has no neighbour, but it stays
    // because the column shares row 3 with column 5.
    EXPECT_EQ(out.at<std::uint8_t>(0, 6), 255);
    EXPECT_EQ(out.at<std::uint8_t>(2, 0), 255);
    EXPECT_EQ(out.at<std::uint8_t>(2, 1), 255);
    // With only two columns nothing is kept, even though the two share all their rows.
    EXPECT_EQ(cv::countNonZero(Ux::Ambula::filterIsolatedColumns(cv::Mat(4, 2, CV_8U, cv::Scalar(255)))), 0);
}

TEST(FeatureIdxImage, EmptyUnlessTheScannerLinesComeFromOneDetection) {
    GridScan a(10, 10, 1), b(10, 10, 1);
    ExposedStandard object({{&a, {{Device::Quibo, scanResult(a)}}}, {&b, {{Device::Quibo, scanResult(b)}}}}, {},
                           standardParams());
    // The feature image takes its size from this image, so it has to be set before the call. The
    // value -1 marks pixels without a line.
    object.lineDetections.at(0)->lineIndexImage = cv::Mat(10, 5, CV_32S, cv::Scalar(-1));
    Line l0 = lineInPlane(0, Eigen::Vector3f::Zero(), 0.0f), l1 = l0;
    l0.detectedLine.from = {1, 2};
    l0.detectedLine.to = {1, 6};
    l1.detectedLine.from = {1, 4};
    l1.detectedLine.to = {2, 8};
    l1.detectionIndex = 1;
    object.lines = {l0, l1};
    EXPECT_TRUE(object.createFeatureIdxImage({{{0, 1}, 0, 0, nullptr}}).empty());
    object.lines[1].detectionIndex = 0;
    const cv::Mat idx = object.createFeatureIdxImage({{{0}, 0, 0, nullptr}, {{1}, 0, 0, nullptr}});
    ASSERT_EQ(idx.size(), cv::Size(5, 10));
    EXPECT_EQ(idx.at<int>(2, 1), 0);
    EXPECT_EQ(idx.at<int>(5, 1), 1);  // overlap: the larger index wins
    EXPECT_EQ(idx.at<int>(8, 2), 1);
    EXPECT_EQ(idx.at<int>(0, 0), -1);
    EXPECT_TRUE(object.getFeatureAntiCorrespondences({}).empty());
}

}  // namespace

// --- the graph stage ---

namespace graph_stage {

using Feature = LineCorrespondencesBase::Feature;
using SpatialFeature = LineCorrespondencesBase::SpatialFeature;

SpatialFeature spatial(const std::vector<int>& ids, int type) {
    SpatialFeature f;
    f.feature.lineIds = ids;
    f.feature.type = type;
    // All ids go into voxel (0, 0, 0), whatever the geometry of their lines. Features made here
    // thus share a voxel and are compared with each other, and the outcome depends on the
    // intersection test and the exclusions alone.
    f.voxels = LineCorrespondencesBase::LineVoxelGrid(Eigen::Vector3f::Zero(), 1.0);
    for (const int id : ids) f.voxels.voxels[Kv_1_1::Vec3d<int>(0, 0, 0)].insert(id);
    return f;
}

// Collects only the edges of kind 1 and writes each as (smaller, larger) line index. An undirected
// edge may report its ends in either order, so without this the comparison could fail by chance.
std::set<std::pair<int, int>> kindOneEdges(const LineGraph& graph) {
    std::set<std::pair<int, int>> out;
    for (auto [it, end] = boost::edges(graph); it != end; ++it)
        if (graph[*it].edgeKind == 1) {
            const int u = static_cast<int>(boost::source(*it, graph)), v = static_cast<int>(boost::target(*it, graph));
            out.emplace(std::min(u, v), std::max(u, v));
        }
    return out;
}

TEST(SpatialCorrespondences, ALineLidarLineBridgingAntiCorrespondingFeaturesJoinsNeither) {
    ExposedStandard object({}, {}, standardParams());
    // Scanner lines A, B, C across the line-LIDAR line H, all in the plane z = 0.
    const Eigen::Vector3f o = Eigen::Vector3f::Zero();
    Line h = lineInPlane(0, o, 0.001f, Device::Hokuyo);
    object.lines = {lineInPlane(90, Eigen::Vector3f(-0.5f, 0, 0), 0.0f),
                    lineInPlane(90, Eigen::Vector3f(0.0f, 0, 0), 0.0f),
                    lineInPlane(90, Eigen::Vector3f(0.5f, 0, 0), 0.0f), h};
    const std::vector<SpatialFeature> features = {spatial({0}, 0), spatial({1}, 0), spatial({3}, 4), spatial({2}, 0)};
    object.setupSpatialCorrespondences(features, {{0, {1}}, {1, {0}}});
    EXPECT_EQ(kindOneEdges(*object.lineGraph), (std::set<std::pair<int, int>>{{2, 3}}));

    // Without the anti-correspondence the line-LIDAR line joins all three.
    ExposedStandard free({}, {}, standardParams());
    free.lines = object.lines;
    free.setupSpatialCorrespondences(features, {});
    EXPECT_EQ(kindOneEdges(*free.lineGraph), (std::set<std::pair<int, int>>{{0, 3}, {1, 3}, {2, 3}}));
}

TEST(SpatialCorrespondences, AntiCorrespondingFeaturesGetNoEdgeWhereTheirLinesCross) {
    ExposedStandard object({}, {}, standardParams());
    const Eigen::Vector3f o = Eigen::Vector3f::Zero();
    object.lines = {lineInPlane(0, o, 0.0f, Device::Quibo, 0.0), lineInPlane(90, o, 0.002f, Device::Quibo, 5.0)};
    // The two lines cross at a right angle, 2 mm and 5 s apart, so they pass the intersection
    // test. Only the exclusion keeps the edge away, as the repetition without it shows.
    object.setupSpatialCorrespondences({spatial({0}, 0), spatial({1}, 0)}, {{0, {1}}, {1, {0}}});
    EXPECT_TRUE(kindOneEdges(*object.lineGraph).empty());
    object.setupSpatialCorrespondences({spatial({0}, 0), spatial({1}, 0)}, {});
    EXPECT_EQ(kindOneEdges(*object.lineGraph), (std::set<std::pair<int, int>>{{0, 1}}));
    // Two line-LIDAR chunks are never tested.
    ExposedStandard chunks({}, {}, standardParams());
    chunks.lines = {lineInPlane(0, o, 0.0f, Device::Quibo, 0.0), lineInPlane(90, o, 0.002f, Device::Quibo, 5.0)};
    // Both features have type 4 this time. The lines are the same crossing scanner lines as
    // before, so the type alone keeps the pair from being tested.
    chunks.setupSpatialCorrespondences({spatial({0}, 4), spatial({1}, 4)}, {});
    EXPECT_TRUE(kindOneEdges(*chunks.lineGraph).empty());
}

// A scan with a wall in columns [0, 8) for the stage's own tests.
struct StageFixture {
    // The wall fills all eight columns, and two columns form one grid column, so the detector sees
    // four grid columns. The line-LIDAR profile gets detection index 0 and the scanner index 1.
    GridScan scan{100, 8, 1};
    StageFixture() { wall(scan, 0, 8, 10, 60); }
    Detections detections(const std::shared_ptr<const LD::Result>& result) const {
        return {{&scan, {{Device::Quibo, result}, {Device::Hokuyo, profileResult()}}}};
    }
};

TEST(LineIntersectionGraph, CancelsAtTheFirstDetectionAndReportsProgressPerDetection) {
    StageFixture f;
    const auto result = std::make_shared<const LD::Result>(LD::detectLines(&f.scan));
    ExposedStandard cancelled(f.detections(result), Ux::Ambula::identityTrajectory(0, 1), standardParams());
    auto cancel = std::make_shared<Ux::CancelFlag>();
    // The flag is set before the stage starts, so the first test of it throws and no line has been
    // stored by then.
    cancel->cancel();
    EXPECT_THROW(cancelled.setupLineIntersectionGraph(nullptr, cancel), Ux::Ambula::CancelException);
    EXPECT_TRUE(cancelled.lines.empty());

    // The Z-translation variant skips the line-LIDAR detection but still reports its share.
    ExposedZ z(f.detections(result), Ux::Ambula::identityTrajectory(0, 1), zParams());
    auto progress = std::make_shared<ambula_test::RecordingProgress>();
    z.setupLineIntersectionGraph(progress, nullptr);
    // There are two detections, so each is worth 50 percent. The skipped one has to be counted
    // too, or the progress would stop at half.
    EXPECT_EQ(progress->adds(), (std::vector<double>{50.0, 50.0}));
    EXPECT_EQ(progress->sets(), (std::vector<double>{100.0}));

    ExposedStandard standard(f.detections(result), Ux::Ambula::identityTrajectory(0, 1), standardParams());
    standard.setupLineIntersectionGraph(nullptr, nullptr);
    // The index image has one column per pair of scan columns and one row per scan row. Its values
    // are positions in the list of lines: the wall starts at row 10, so row 5 is still -1. The
    // profile adds no line, which keeps the scanner lines at 0 to 3.
    EXPECT_EQ(standard.lines.size(), 4u);  // one wall line per column pair
    const cv::Mat& image = standard.lineDetections.at(1)->lineIndexImage;
    ASSERT_EQ(image.size(), cv::Size(4, 100));
    EXPECT_EQ(image.at<int>(10, 0), 0);
    EXPECT_EQ(image.at<int>(20, 3), 3);
    EXPECT_EQ(image.at<int>(5, 0), -1);
}

TEST(LineIntersectionGraph, LinesOutsideTheGridAreRefusedBeforePainting) {
    StageFixture f;
    auto result = std::make_shared<LD::Result>(LD::createPointAccessor(&f.scan, Device::Quibo));
    // Painting this line would write to rows 100 to 150 of a 100-row image, so the rows have to be
    // compared with the grid first.
    result->addLine({1, 10}, {1, 150}, 0, 0.0f, 0);  // beyond the 100 grid rows
    ExposedStandard object({{&f.scan, {{Device::Quibo, result}}}}, Ux::Ambula::identityTrajectory(0, 1),
                           standardParams());
    EXPECT_INTERNAL_ERROR(object.setupLineIntersectionGraph(nullptr, nullptr), "Line lies outside the detection grid.");
}

TEST(LineIntersectionGraph, TheFirstFailingDetectionInIndexOrderIsReported) {
    // Detections are worked on in parallel; whichever fails first in time, the error is that
    // of the lowest failing detection index, as in a run of one detection after the other.
    StageFixture f;
    auto outside = std::make_shared<LD::Result>(LD::createPointAccessor(&f.scan, Device::Quibo));
    outside->addLine({1, 10}, {1, 150}, 0, 0.0f, 0);  // beyond the 100 grid rows
    // A copy is needed because profileResult hands out a const result, and its table of lines is
    // to be cleared.
    auto noColumns = std::make_shared<LD::Result>(*profileResult());
    noColumns->lines.clear();  // its one profile column has no entry
    const std::shared_ptr<const LD::Result> good = std::make_shared<const LD::Result>(LD::detectLines(&f.scan));
    using Entry = Detections::value_type;
    const Entry grid{&f.scan, {{Device::Quibo, outside}}}, column{&f.scan, {{Device::Hokuyo, noColumns}}},
        fine{&f.scan, {{Device::Quibo, good}}};
    // Repeated because the order in which the parallel work finishes can differ from run to run.
    // In both arrangements detection 0 succeeds and detections 1 and 2 fail with different errors,
    // so the error that arrives tells which one was chosen.
    for (int repeat = 0; repeat < 3; ++repeat) {
        ExposedStandard gridFirst({fine, grid, column}, Ux::Ambula::identityTrajectory(0, 1), standardParams());
        EXPECT_INTERNAL_ERROR(gridFirst.setupLineIntersectionGraph(nullptr, nullptr),
                              "Line lies outside the detection grid.");
        ExposedStandard columnFirst({fine, column, grid}, Ux::Ambula::identityTrajectory(0, 1), standardParams());
        EXPECT_THROW(columnFirst.setupLineIntersectionGraph(nullptr, nullptr), std::out_of_range);
    }
}

// --- feature anti-correspondences ---

// Feature a: lines in grid columns [0, 4) on the plane x = 3; feature b: lines in columns
// [bFirst, bFirst + 4) on the plane x = 3 + offset turned by `degrees` about z. Lines of
// consecutive columns are 0.01 s apart.
struct AntiFixture {
    GridScan scan{30, 24, 1};
    ExposedStandard object;
    AntiFixture(int bFirst, float offset, double degrees)
        : object({{&scan, {{Device::Quibo, scanResult(scan)}}}}, {}, standardParams()) {
        // The grid has 30 rows and 12 columns. That leaves room for feature b at column 8, which
        // ends in column 11.
        object.lineDetections.at(0)->lineIndexImage = cv::Mat(30, 12, CV_32S, cv::Scalar(-1));
        const auto add = [&](int column, float x, double turn, std::vector<int>& ids, int fromRow = 5, int toRow = 20) {
            const float a = static_cast<float>(turn * M_PI / 180.0);
            // n points from the plane back to the origin, along runs within the plane. Without a
            // turn they are (-1, 0, 0) and (0, 1, 0), so column 2 at x = 3 gets its base at (3,
            // 0.1, 0).
            const Eigen::Vector3f n(-std::cos(a), -std::sin(a), 0.0f), along(-std::sin(a), std::cos(a), 0.0f);
            const Eigen::Vector3f base = -x * n + 0.05f * static_cast<float>(column) * along;
            Line l = syntheticLine(base + Eigen::Vector3f(0, 0, -0.5f), base + Eigen::Vector3f(0, 0, 0.5f),
                                   base + 0.01f * along + Eigen::Vector3f(0, 0, -0.5f),
                                   base + 0.01f * along + Eigen::Vector3f(0, 0, 0.5f), n, Device::Quibo, 0.01 * column,
                                   Eigen::Vector3f::Zero());
            l.detectedLine.from = {column, fromRow};
            l.detectedLine.to = {column, toRow};
            ids.push_back(static_cast<int>(object.lines.size()));
            object.lines.push_back(l);
        };
        for (int c = 0; c < 4; ++c) add(c, 3.0f, 0.0, aIds);
        // With a gap in the rows 5 to 20, a line of a in other rows gives the two features a
        // column within the shift range of three.
        if (bFirst > 4) add(bFirst - 3, 3.0f, 0.0, aIds, 25, 28);
        for (int c = bFirst; c < bFirst + 4; ++c) add(c, 3.0f + offset, degrees, bIds);
    }
    // Feature a has index 0 and feature b index 1, so the result is either empty or holds the
    // single pair of the two.
    std::set<std::pair<int, int>> anti() {
        return object.getFeatureAntiCorrespondences({{aIds, 0, 0, nullptr}, {bIds, 0, 0, nullptr}});
    }
    std::vector<int> aIds, bIds;
};

// bFirst sets the gap in the grid, offset and degrees set the position of the second plane, and
// anti is the expected outcome.
struct AntiCase {
    const char* name;
    int bFirst;
    float offset;
    double degrees;
    bool anti;
};

TEST(FeatureAntiCorrespondences, TableOfTheRowWalkAndThePlaneTests) {
    // The features exclude each other only if they are close in the grid, nearly parallel and
    // clearly apart in depth. At 1 cm they may still be one surface, at 10 degrees they are not
    // parallel. Feature a ends in column 3, so bFirst = 7 leaves columns 4 to 6 empty and still
    // counts, while bFirst = 8 leaves four and ends the search.
    const AntiCase cases[] = {
        {"planes 3 cm apart, touching", 4, 0.03f, 0.0, true},
        {"planes 1 cm apart", 4, 0.01f, 0.0, false},
        {"three empty pixels between", 7, 0.03f, 0.0, true},
        {"four empty pixels between (MaxBreakCount)", 8, 0.03f, 0.0, false},
        {"normals 10 degrees apart", 4, 0.03f, 10.0, false},
    };
    for (const AntiCase& c : cases) {
        AntiFixture f(c.bFirst, c.offset, c.degrees);
        EXPECT_EQ(f.anti().size(), c.anti ? 1u : 0u) << c.name;
    }
    // Recorded more than 0.04 s apart.
    AntiFixture late(4, 0.03f, 0.0);
    // Neighbouring columns 3 and 4 were 0.01 s apart. Adding 0.1 s to all lines of b makes that
    // 0.11 s, while position and angle stay those of the first row of the table.
    for (const int i : late.bIds)
        for (auto& b : late.object.lines[static_cast<std::size_t>(i)].baseLines)
            b.info.time += TimeConversion::convertToIntegerTime(0.1);
    EXPECT_TRUE(late.anti().empty());
}

}  // namespace graph_stage

// --- features and populations ---

namespace features_stage {

using Feature = LineCorrespondencesBase::Feature;

// Scanner lines of a floor (z = 0) and of a wall (x = 2), seen from a platform at (0, 0, 1).
Line floorLine(int k, double seconds = 0.0) {
    return lineInPlane(17.0 * k, Eigen::Vector3f(0.3f * static_cast<float>(k % 4), 0.2f * static_cast<float>(k / 4), 0),
                       0.0f, Device::Quibo, seconds);
}
Line wallLine(int k, double seconds = 0.0) {
    // The lines are vertical from z = 0.2 to 1.8 and 0.15 apart, with the normal along -x towards
    // the platform.
    const float y = 0.15f * static_cast<float>(k);
    return syntheticLine({2, y, 0.2f}, {2, y, 1.8f}, {2, y + 0.01f, 0.2f}, {2, y + 0.01f, 1.8f}, {-1, 0, 0},
                         Device::Quibo, seconds);
}

// Joins ids [first, last) into one chain of kind-2 edges.
void chain(ExposedStandard& object, int first, int last) {
    // A chain is enough to make the ids one connected component: chain(object, 0, 8) adds the
    // seven edges 0-1 to 6-7. The end is exclusive, and fewer than two ids add nothing.
    for (int id = first + 1; id < last; ++id)
        boost::add_edge(static_cast<std::size_t>(id - 1), static_cast<std::size_t>(id), Ux::Ambula::LineGraphEdge{2},
                        *object.lineGraph);
}

// Drops the order of the features and of the ids within them, so that a test fixes only which
// lines belong together.
std::set<std::vector<int>> featureSets(const std::vector<Feature>& features) {
    std::set<std::vector<int>> out;
    for (Feature f : features) {
        std::sort(f.lineIds.begin(), f.lineIds.end());
        out.insert(f.lineIds);
    }
    return out;
}

// Has one scan with one scanner detection, so lines with the default detection index find a valid
// detection. The scan is declared first because the object keeps its address.
struct StageObject {
    GridScan scan{10, 10, 1};
    ExposedStandard object{
        {{&scan, {{Device::Quibo, scanResult(scan)}}}}, Ux::Ambula::identityTrajectory(0, 1), standardParams()};
};

TEST(DetectFeatures, AWallAndAFloorInOneComponentBecomeTwoFeatures) {
    StageObject s;
    for (int k = 0; k < 8; ++k) s.object.lines.push_back(floorLine(k));
    for (int k = 0; k < 8; ++k) s.object.lines.push_back(wallLine(k));
    // Floor and wall become one component on purpose. The plane fit has to separate them, as the
    // graph gives no hint.
    chain(s.object, 0, 16);
    auto progress = std::make_shared<ambula_test::RecordingProgress>();
    s.object.detectFeatures(progress, nullptr);
    EXPECT_EQ(featureSets(s.object.features),
              (std::set<std::vector<int>>{{0, 1, 2, 3, 4, 5, 6, 7}, {8, 9, 10, 11, 12, 13, 14, 15}}));
    ASSERT_EQ(s.object.features.size(), 2u);
    // The features come in the order of their first line, which keeps the indices independent of
    // the order in which the planes were found.
    EXPECT_LT(s.object.features[0].lineIds.front(), s.object.features[1].lineIds.front());
    for (const Line& line : s.object.lines) EXPECT_TRUE(line.inFeature);
    // The 16 lines form a single candidate, so its share of the progress is the full 100.
    EXPECT_EQ(progress->adds(), std::vector<double>{100.0});
    EXPECT_EQ(progress->sets(), std::vector<double>{100.0});
}

// inFeature is the state expected for the lines after the call, given that it was set to true
// before it.
struct CandidateCase {
    const char* name;
    std::vector<Line> lines;
    std::size_t features;
    bool inFeature;
};

std::vector<Line> floorLines(int n, double seconds = 0.0) {
    std::vector<Line> out;
    for (int k = 0; k < n; ++k) out.push_back(floorLine(k, seconds));
    return out;
}

TEST(DetectFeatures, TableOfCandidatesAndGroups) {
    std::vector<Line> lidar = floorLines(8);
    for (Line& l : lidar) l.device = Device::Hokuyo;
    std::vector<Line> twoRuns = floorLines(6, 0.0);
    // The second run repeats the positions of the first 10 s later. By geometry all twelve lines
    // fit one plane, so only the time can split them.
    for (const Line& l : floorLines(6, 10.0)) twoRuns.push_back(l);
    std::vector<Line> scattered;
    // Direction, slope and height all change from line to line, so no plane collects enough lines.
    // This covers the end of the search without a result.
    for (int k = 0; k < 8; ++k) {
        const float a = 0.7f * static_cast<float>(k);
        const Eigen::Vector3f d(std::cos(a), std::sin(a), 0.6f + 0.3f * static_cast<float>(k % 3));
        const Eigen::Vector3f c(0.5f * static_cast<float>(k), static_cast<float>(k % 2), 0.4f * static_cast<float>(k));
        scattered.push_back(syntheticLine(c, c + d, c + Eigen::Vector3f(0.01f, 0, 0),
                                          c + d + Eigen::Vector3f(0.01f, 0, 0), Eigen::Vector3f::UnitZ(), Device::Quibo,
                                          0.0));
    }
    // Both limits have to be exceeded, not just reached: three and four lines give no feature,
    // five give one.
    const CandidateCase cases[] = {
        {"line-LIDAR lines only", lidar, 0, false},
        {"exactly NrRequCorrForExtractingFeat scanner lines", floorLines(3), 0, false},
        {"a time group of exactly MinNumLinesInPlane lines", floorLines(4), 0, false},
        {"five lines on a plane", floorLines(5), 1, true},
        {"two runs 10 s apart: split by time", twoRuns, 2, true},
        {"no four lines on one plane: attempts run out", scattered, 0, false},
    };
    for (const CandidateCase& c : cases) {
        StageObject s;
        s.object.lines = c.lines;
        // Set beforehand so that the test can tell a flag that was reset to false from one that
        // was never touched.
        for (Line& l : s.object.lines) l.inFeature = true;
        chain(s.object, 0, static_cast<int>(c.lines.size()));
        s.object.detectFeatures(nullptr, nullptr);
        EXPECT_EQ(s.object.features.size(), c.features) << c.name;
        // The flag is compared only for components with enough scanner lines to become a
        // candidate; the line-LIDAR case and the three-line case are left out.
        if (c.lines.front().device == Device::Quibo && c.lines.size() > 3) {
            for (const Line& l : s.object.lines) EXPECT_EQ(l.inFeature, c.inFeature) << c.name;
        }
    }
}

TEST(DetectFeatures, CancelsAfterACandidate) {
    StageObject s;
    s.object.lines = floorLines(8);
    chain(s.object, 0, 8);
    auto cancel = std::make_shared<Ux::CancelFlag>();
    cancel->cancel();
    EXPECT_THROW(s.object.detectFeatures(nullptr, cancel), Ux::Ambula::CancelException);
}

TEST(PlanePopulation, OwnLinesWinSeenLinesShowAndResolutionScalesTheRaster) {
    StageObject s;
    // Six parallel lines, 0.2 apart in y, make up the plane. Line k is given image column k and
    // rows 2 to 6, matching the image filled below.
    for (int k = 0; k < 6; ++k) {
        Line line = lineInPlane(0, Eigen::Vector3f(0, 0.2f * static_cast<float>(k), 0), 0.0f);
        line.detectedLine.from = {k, 2};
        line.detectedLine.to = {k, 6};
        s.object.lines.push_back(line);
    }
    // Line 6 lies in the same image area, 10 cm above the plane: another surface.
    Line other = lineInPlane(90, Eigen::Vector3f(0.5f, 0.5f, 0), 0.1f);
    other.detectedLine.from = {3, 4};
    other.detectedLine.to = {3, 4};
    s.object.lines.push_back(other);
    cv::Mat image(10, 10, CV_32S, cv::Scalar(-1));
    for (int k = 0; k < 6; ++k)
        for (int r = 2; r <= 6; ++r) image.at<int>(r, k) = k;
    image.at<int>(4, 3) = 6;
    const PlaneTarget plane(Eigen::Vector3d::UnitZ(), Eigen::Vector3d::Zero());
    // A group pairs the plane's own line ids with the index image of their scan. It holds only a
    // pointer, so the image has to live until the call returns.
    const std::vector<LineCorrespondencesBase::LinesWithPixelAssignments> groups = {{{0, 1, 2, 3, 4, 5}, &image}};
    const auto population = s.object.getPlanePopulation(plane, groups, 0.05f);
    ASSERT_FALSE(population->raster.empty());
    EXPECT_GT(cv::countNonZero(population->raster == 255), 0);
    EXPECT_GT(cv::countNonZero(population->raster == 100), 0);

    // A line that is both seen and the plane's own ends as 255: with line 3 in the own set the
    // raster has no cell of its lines at 100.
    const auto fine = s.object.getPlanePopulation(plane, groups, 0.025f);
    // Half the cell size gives twice as many cells in both directions. The tolerance of 2 allows
    // for rounding at the two borders.
    EXPECT_NEAR(fine->raster.cols, 2 * population->raster.cols, 2);
    EXPECT_NEAR(fine->raster.rows, 2 * population->raster.rows, 2);

    // Without groups there is nothing to rasterise. The result is still a valid object with an
    // empty raster and origin 0, so callers test the raster and not the pointer.
    const auto empty = s.object.getPlanePopulation(plane, {}, 0.05f);
    EXPECT_TRUE(empty->raster.empty());
    EXPECT_EQ(empty->originX, 0);
    EXPECT_EQ(empty->originY, 0);
    EXPECT_INTERNAL_ERROR(s.object.getPlanePopulation(plane, groups, 0.0f), "Population resolution must be positive.");

    const auto ownOnly = s.object.getPlanePopulation(plane, {{{0, 1, 2, 3, 4, 5, 6}, &image}}, 0.05f);
    EXPECT_EQ(cv::countNonZero(ownOnly->raster == 100), 0);
}

TEST(FillFeaturePopulations, GivesTypeZeroFeaturesTheirPopulation) {
    StageObject s;
    s.object.lineDetections.at(0)->lineIndexImage = cv::Mat(10, 10, CV_32S, cv::Scalar(-1));
    s.object.lines = floorLines(5);
    auto keep = std::make_shared<Ux::Ambula::PlanePopulation>();
    // The first feature has type 0 and no population and must receive one. The second has type 3
    // and must keep the object it came with, which the pointer comparison below confirms.
    std::vector<Feature> list = {{{0, 1, 2, 3, 4}, 0, 0, nullptr}, {{0, 1}, 3, 0, keep}};
    s.object.fillFeaturePopulations(list);
    ASSERT_TRUE(list[0].population);
    EXPECT_NEAR(list[0].population->resolution, 0.05f, 1e-7f);
    EXPECT_GT(cv::countNonZero(list[0].population->raster), 0);
    EXPECT_EQ(list[1].population, keep);
}

}  // namespace features_stage

// --- targets, assignment, sub-targets ---

namespace targets_stage {

using Feature = LineCorrespondencesBase::Feature;
using features_stage::floorLine;
using features_stage::StageObject;

// Prepares n floor lines for the target stage. Base line columns 2k and 2k + 1 give every line its
// own pair of scanner columns, which matters where columns are counted.
void withFloor(StageObject& s, int n) {
    s.object.lineDetections.at(0)->lineIndexImage = cv::Mat(10, 10, CV_32S, cv::Scalar(-1));
    for (int k = 0; k < n; ++k) {
        Line line = floorLine(k);
        line.detectedLine.from = {k % 10, 1};
        line.detectedLine.to = {k % 10, 8};
        line.baseLines[0].info.column = 2 * k;
        line.baseLines[1].info.column = 2 * k + 1;
        s.object.lines.push_back(line);
    }
}

// Copies the default limits into the structure mergeFeatures expects. The two angles are written
// here as 3 and 6 degrees and converted, since the limits are in radians.
LineCorrespondencesBase::MergeFeaturesParam defaults(const ExposedStandard& object) {
    const auto* p = object.getParams()->lineCorrespondences_TargetsFromFeaturesParams();
    LineCorrespondencesBase::MergeFeaturesParam m;
    m.inPlaneDistMaybeLimit = p->InPlainDistMaybeLimit();
    m.inPlaneDistFailLimit = p->InPlainDistFailLimit();
    m.ptToPlaneDistMaybeLimit = p->PtToPlaneDistMaybeLimit();
    m.ptToPlaneDistFailLimit = p->PtToPlaneDistFailLimit();
    m.overlapMaybeLimit = p->OverlapMaybeLimit();
    m.overlapFailLimit = p->OverlapFailLimit();
    m.normalMaybeLimit = 3.0 * M_PI / 180.0;
    m.normalFailLimit = 6.0 * M_PI / 180.0;
    m.rayOverlap = p->RayOverlap();
    return m;
}

TEST(MergeFeatures, AFeatureAcceptsItselfAndAZeroAngleAcceptsNothing) {
    StageObject s;
    withFloor(s, 6);
    std::vector<Feature> list = {{{0, 1, 2, 3, 4, 5}, 0, 0, nullptr}};
    s.object.fillFeaturePopulations(list);
    auto param = defaults(s.object);
    // A feature is compared with itself as well, so a single feature that passes forms a group of
    // its own.
    EXPECT_EQ(s.object.mergeFeatures(list, param, nullptr, nullptr), (std::vector<std::set<int>>{{0}}));
    // With both angle limits at 0 not even the feature itself is accepted, so there is no group.
    // The progress still has to reach 100.
    param.normalFailLimit = param.normalMaybeLimit = 0.0;
    auto progress = std::make_shared<ambula_test::RecordingProgress>();
    EXPECT_TRUE(s.object.mergeFeatures(list, param, progress, nullptr).empty());
    EXPECT_EQ(progress->sets().back(), 100.0);
    // Only features of type 0 may be merged; another type is an error of the caller and is
    // reported as one.
    list[0].type = 2;
    EXPECT_INTERNAL_ERROR(s.object.mergeFeatures(list, defaults(s.object), nullptr, nullptr),
                          "Wrong feature type provided.");
    EXPECT_TRUE(s.object.mergeFeatures({}, param, nullptr, nullptr).empty());
}

TEST(DeleteSingleFeatureTargets, DropsTargetsSeenInFewScannerColumnsOrByTheLineLidarAlone) {
    struct Case {
        const char* name;
        std::vector<int> columns;  // base-line-0 column of lines 0 ... 3
        Device device;
        std::size_t features;
        bool kept;
    };
    // Distinct columns are counted, not lines: {1, 2, 3, 3} has four lines in three columns and is
    // dropped, {1, 2, 3, 4} is kept. The line-LIDAR lines do not count, and one feature alone is
    // not enough however many columns it has.
    const Case cases[] = {{"three scanner columns", {1, 2, 3, 3}, Device::Quibo, 2, false},
                          {"four scanner columns", {1, 2, 3, 4}, Device::Quibo, 2, true},
                          {"line LIDAR only", {1, 2, 3, 4}, Device::Hokuyo, 2, false},
                          {"a single feature", {1, 2, 3, 4}, Device::Quibo, 1, false}};
    for (const Case& c : cases) {
        StageObject s;
        withFloor(s, 4);
        for (std::size_t k = 0; k < 4; ++k) {
            s.object.lines[k].baseLines[0].info.column = c.columns[k];
            s.object.lines[k].device = c.device;
        }
        s.object.features = {{{0, 1}, 0, 0, nullptr}, {{2, 3}, 0, 0, nullptr}};
        LineCorrespondencesBase::Target target;
        target.featureIds = c.features == 2 ? std::set<int>{0, 1} : std::set<int>{0};
        s.object.targets[0] = target;
        s.object.deleteSingleFeatureTargets();
        EXPECT_EQ(s.object.targets.count(0), c.kept ? 1u : 0u) << c.name;
        // Dropping a target also empties the line lists of its features, so their lines are free
        // again. The feature entries themselves stay, which keeps the other indices valid.
        EXPECT_EQ(s.object.features[0].lineIds.empty(), !c.kept) << c.name;
    }
}

TEST(QuiboLinesToTarget, AnUncertainNormalIsNeverAssigned) {
    StageObject s;
    withFloor(s, 6);
    s.object.features = {{{0, 1, 2, 3, 4}, 0, 0, nullptr}};
    LineCorrespondencesBase::Target target;
    target.featureIds = {0};
    s.object.targets[0] = target;
    s.object.fillTargetPopulations(s.object.features, s.object.targets);
    // Line 5 runs over line 0's cells; the scanner sits at (0, 0, 1) looking down on them.
    s.object.lines[5] = s.object.lines[0];
    for (auto& b : s.object.lines[5].baseLines) b.origin.y() += 0.005f;
    const auto good = s.object.determineQuiboLinesToTargetCorrespondenceType({5}, 0);
    s.object.lines[5].normalUncertainty = static_cast<float>(2.0 * M_PI / 180.0);
    const auto uncertain = s.object.determineQuiboLinesToTargetCorrespondenceType({5}, 0);
    EXPECT_EQ(uncertain.at(5), LineCorrespondencesBase::LineToTargetCorrespondenceType::NoCorrespondence);
    // A line-LIDAR line gets an entry too, but it is rated as not corresponding by this method.
    s.object.lines[5].device = Device::Hokuyo;
    EXPECT_EQ(s.object.determineQuiboLinesToTargetCorrespondenceType({5}, 0).at(5),
              LineCorrespondencesBase::LineToTargetCorrespondenceType::NoCorrespondence);
    EXPECT_EQ(good.at(5), LineCorrespondencesBase::LineToTargetCorrespondenceType::Correspondence);
}

TEST(SetupSubTargets, ALineInTwoCellsLiesInTwoSubTargetsAndLidarOnlyCellsGiveNone) {
    StageObject s;
    withFloor(s, 5);
    s.object.features = {{{0, 1, 2, 3, 4}, 0, 0, nullptr}};
    LineCorrespondencesBase::Target target;
    target.featureIds = {0};
    // The target id differs from 0 on purpose, so that a sub-target storing a position instead of
    // the id would be noticed.
    s.object.targets[3] = target;
    s.object.setupSubTargets();
    ASSERT_FALSE(s.object.subTargets.empty());
    std::map<int, int> cellsOfLine;
    for (const auto& [id, sub] : s.object.subTargets) {
        EXPECT_EQ(sub.targetId, 3);
        // The link goes both ways: the sub-target names its target, and the target lists the
        // sub-target's id. Code that removes one has to update the other.
        EXPECT_TRUE(s.object.targets.at(3).subTargetIds.count(id));
        for (const int l : sub.lineIds) ++cellsOfLine[l];
    }
    // 2 m lines on 1 m cells cross more than one cell.
    for (const auto& [line, cells] : cellsOfLine) EXPECT_GE(cells, 2) << line;

    for (Line& l : s.object.lines) l.device = Device::Hokuyo;
    // The sub-targets and the target's references to them are cleared together, so that the second
    // run starts without remains of the first and its empty result is conclusive.
    s.object.subTargets.clear();
    s.object.targets.at(3).subTargetIds.clear();
    s.object.setupSubTargets();
    EXPECT_TRUE(s.object.subTargets.empty());
}

}  // namespace targets_stage

TEST(RateByLimits, BothDirectionsAndNaN) {
    // The rating is 2 for good, 1 for doubtful and 0 for failed. Which direction is good follows
    // from the order of the limits: with fail above maybe, small values are good, otherwise large
    // ones.
    struct Case {
        double value, fail, maybe;
        int rating;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // A value equal to a limit gets the better rating: with fail 1.0 and maybe 0.2, the value 0.2
    // is still 2 and 1.0 is still 1. Comparisons with NaN are false, so the code has to be written
    // such that a false comparison leads to 0.
    const Case cases[] = {
        // Small values good (fail > maybe): distances and angles.
        {0.1, 1.0, 0.2, 2},
        {0.2, 1.0, 0.2, 2},
        {0.5, 1.0, 0.2, 1},
        {1.0, 1.0, 0.2, 1},
        {1.5, 1.0, 0.2, 0},
        // Large values good (fail <= maybe): overlaps.
        {2.0, 0.16, 1.0, 2},
        {1.0, 0.16, 1.0, 2},
        {0.5, 0.16, 1.0, 1},
        {0.16, 0.16, 1.0, 1},
        {0.1, 0.16, 1.0, 0},
        // A value that is not a number fails either way.
        {nan, 1.0, 0.2, 0},
        {nan, 0.16, 1.0, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Ux::Ambula::rateByLimits(c.value, c.fail, c.maybe), c.rating)
            << c.value << " " << c.fail << " " << c.maybe;
}

TEST(HokuyoLinesToTarget, DistanceAndOverlapTable) {
    struct Case {
        float offset;  // both base lines this far below the plane
        float length;  // 0.25: overlap between the thresholds; 0.5: above the large one
        bool assigned;
    };
    // A short overlap demands a closer line: at length 0.25 an offset of 4 mm is accepted and 6 mm
    // is not. With length 0.5 the 6 mm are accepted. At 6 cm the longer overlap does not help
    // either.
    const Case cases[] = {{0.004f, 0.25f, true}, {0.006f, 0.25f, false}, {0.006f, 0.5f, true}, {0.06f, 0.5f, false}};
    for (const Case& c : cases) {
        ExposedStandard object({}, {}, standardParams());
        // A population of own-line cells all over the plane z = 0.
        auto population = std::make_shared<Ux::Ambula::PlanePopulation>();
        population->plane = PlaneTarget(Eigen::Vector3d::UnitZ(), Eigen::Vector3d::Zero());
        population->resolution = 0.05f;
        // 80 cells of 0.05 make 4 m, and the origin at cell -40 centres them, so the raster covers
        // -2 to 2 m in both directions. The lines lie well inside and the border has no influence.
        population->raster = cv::Mat(80, 80, CV_8U, cv::Scalar(255));
        population->originX = -40;
        population->originY = -40;
        LineCorrespondencesBase::Target target;
        target.population = population;
        // The target has a population but no features, which shows that the rating reads the plane
        // and the cells from the population.
        object.targets[0] = target;
        // A line-LIDAR line along x, doubled 0.2 apart in the plane.
        const float z = -c.offset;
        object.lines = {syntheticLine({-0.1f, 0.1f, z}, {-0.1f + c.length, 0.1f, z}, {-0.1f, -0.1f, z},
                                      {-0.1f + c.length, -0.1f, z}, Eigen::Vector3f::UnitZ(), Device::Hokuyo, 0.0)};
        const auto rated = object.determineHokuyoLinesToTargetCorrespondenceType({0}, 0);
        EXPECT_EQ(rated.at(0) == LineCorrespondencesBase::LineToTargetCorrespondenceType::Correspondence, c.assigned)
            << c.offset << " " << c.length;
    }
}

namespace merge_cases {

using targets_stage::defaults;

// Three features on the floor over the same cells: lines 0-2, 3-5 (1 mm aside) and 6-8.
void threeFeatures(features_stage::StageObject& s) {
    // The image contains no line, so the populations made at the end consist of the features' own
    // lines only.
    s.object.lineDetections.at(0)->lineIndexImage = cv::Mat(10, 10, CV_32S, cv::Scalar(-1));
    for (int f = 0; f < 3; ++f) {
        for (int k = 0; k < 3; ++k) {
            Line line = features_stage::floorLine(k);
            // Moves feature f by f millimetres in y, which is far below a cell of 0.05. The three
            // features thus cover practically the same area and overlap almost completely.
            for (auto& b : line.baseLines) b.origin.y() += 0.001f * static_cast<float>(f);
            line.detectedLine.from = {k, 1};
            line.detectedLine.to = {k, 8};
            s.object.lines.push_back(line);
        }
        s.object.features.push_back({{3 * f, 3 * f + 1, 3 * f + 2}, 0, 0, nullptr});
    }
    // Has to come last: the features refer to the lines by index, and mergeFeatures compares the
    // populations made here.
    s.object.fillFeaturePopulations(s.object.features);
}

TEST(MergeFeatures, AntiPairJoinsThroughAThirdFeatureAndReversedOverlapLimitsTurnAround) {
    features_stage::StageObject s;
    threeFeatures(s);
    const auto param = defaults(s.object);
    EXPECT_EQ(s.object.mergeFeatures(s.object.features, param, nullptr, nullptr),
              (std::vector<std::set<int>>{{0, 1, 2}}));
    // Features 0 and 1 must not merge directly; both accept feature 2.
    s.object.lines[0].antiCorrespondences = {3};
    EXPECT_EQ(s.object.mergeFeatures(s.object.features, param, nullptr, nullptr),
              (std::vector<std::set<int>>{{0, 1, 2}}));
    // Without feature 2 there is nothing to connect the pair, so each stays in its own group. This
    // confirms that the exclusion works and that the group of three above came about through
    // feature 2.
    const std::vector<LineCorrespondencesBase::Feature> pair(s.object.features.begin(), s.object.features.begin() + 2);
    EXPECT_EQ(s.object.mergeFeatures(pair, param, nullptr, nullptr), (std::vector<std::set<int>>{{0}, {1}}));

    // With OverlapFailLimit above OverlapMaybeLimit small overlaps are good: these large ones fail,
    // also a feature's own, so no group forms.
    auto reversed = param;
    // Fail is now above maybe, so an overlap up to 0.01 is good and one above 0.05 fails. A
    // feature compared with itself overlaps far more than that and is refused too.
    reversed.overlapFailLimit = 0.05;
    reversed.overlapMaybeLimit = 0.01;
    EXPECT_TRUE(s.object.mergeFeatures(s.object.features, reversed, nullptr, nullptr).empty());
}

}  // namespace merge_cases
