/*
 * Checks how straight lines are cut out of scanner columns and line-LIDAR records before any
 * mounting is solved. A simulated recording with known device poses goes through the Calibration
 * constructor, and the lines it yields are carried into the world and measured against the
 * simulated planes that their own points hit. Small hand-built grids and records then go through
 * the peer to pin the point limits, the filter, the cap on horizontal lines and the error texts.
 * The simulated recordings are built once per noise setting and shared between tests, which only
 * read them.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include <tbb/global_control.h>

#include "CalibrationGridScan.h"
#include "FrameworkSupport.h"
#include "MobileScannerSystemCalibrationTestPeer.h"
#include "TestSupport.h"
#include "data/TimeConversion.h"
#include "sim/CalibrationBay.h"
#include "sim/Recording.h"

namespace {

using Ux::Ambula::MobileScannerSystemCalibrationTestPeer;
using Peer = MobileScannerSystemCalibrationTestPeer;
using Calibration = Ux::Ambula::MobileScannerSystemCalibration;
using V3 = Eigen::Vector3d;
using V3f = Eigen::Vector3f;

// Translations are in metres and Euler angles in radians, so 0.05 about z is roughly 2.9 degrees.
// All six values are finite, as the constructor demands; BadConstructionInput spoils one of them
// in a copy.
Calibration::TrafoEulerAndTrans constructionRange() {
    Calibration::TrafoEulerAndTrans r;
    r.translation = V3(0.1, 0.1, 0.6);
    r.eulerAngles = V3(0.02, 0.02, 0.05);
    return r;
}

// The plane surface every visited id names, or -1 (none, several, or not a plane).
template <class Walk>
int onePlane(const sim::Scene& scene, Walk walk) {
    // -2 means that nothing was visited yet and must differ from -1, which sticks once set. For
    // ids 4, 4, 7 the value goes -2, 4, 4, -1 and no later id can bring it back.
    int surface = -2;
    walk([&](int id) {
        if (surface == -2) surface = id;
        else if (surface != id) surface = -1;
    });
    // Both markers are negative and the test for that comes first, so the scene is never asked for
    // a surface with a marker as its index.
    if (surface < 0 || scene.surface(surface).kind != sim::SurfaceKind::Plane) return -1;
    return surface;
}

// Owns one simulated recording of the calibration bay, with the range noise of both sensors either
// left as configured or set to zero.
struct Bay {
    explicit Bay(bool noisy) {
        sim::SimulationConfig config = sim::calibrationBaySimulation();
        if (!noisy) {
            config.scanner.rangeNoise = 0.0;
            config.lineLidar.rangeNoise = 0.0;
        }
        // The tests here read scan 0 and scan 1, so fewer than two scans would break the one that
        // compares thread counts.
        config.scanner.maxScans = 2;
        recording = std::make_unique<sim::Recording>(config);
    }
    std::unique_ptr<sim::Recording> recording;
};

// Both recordings are built on the first call, whichever is asked for, and live until the program
// ends, so references into them stay valid across tests.
const Bay& bay(bool noisy) {
    static const Bay quiet(false), noisyBay(true);
    return noisy ? noisyBay : quiet;
}

// Lines of the first stationary scan, carried to the world by the true poses.
TEST(FineCalibrationLines, LinesLieOnTheSurfacesTheirPointsHit) {
    ambula_test::ScopedAmbulaOptions options;
    for (const bool noisy : {false, true}) {
        const sim::Recording& recording = *bay(noisy).recording;
        const sim::SimulatedScan& scan = recording.scan(0);
        ASSERT_TRUE(scan.isStationary());
        auto progress = std::make_shared<ambula_test::RecordingProgress>();
        // The 0.05 is a time tolerance in seconds. The progress object is handed over here so that
        // its total can be checked for the whole construction.
        const Calibration c(&scan, recording.sensorData(), constructionRange(), 0.05, progress);
        EXPECT_EQ(Peer::scan(c), &scan);
        EXPECT_DOUBLE_EQ(progress->total(), 100.0);
        ASSERT_GT(c.getVerticalLines().size(), 150u) << noisy;
        ASSERT_GT(c.getHorizontalLines().size(), 100u) << noisy;
        const sim::GroundTruth& truth = recording.truth();
        const sim::Scene& scene = recording.scene();
        // Metres: 3 mm without range noise, 6 mm with it.
        const double tolerance = noisy ? 0.006 : 0.003;
        // Vertical lines whose pixels all hit one plane: vertical in the world (up to the
        // platform's tilt), their ends on that plane.
        std::size_t checked = 0;
        // The map key is the integer time of the line. It selects the device pose that carries the
        // line into the world, so a wrong key would show up as a shifted or turned line.
        for (const auto& [key, line] : c.getVerticalLines()) {
            // For a vertical line scanLine is the column index; for a horizontal one it is the
            // time of the record, as the second half of this test uses it.
            const int column = static_cast<int>(line.info.scanLine);
            const int surface = onePlane(scene, [&](auto visit) {
                for (int r = 0; r < scan.geometry().rows(); ++r) {
                    const long long t = scan.geometry().pixelTime(r, column);
                    // The start of a vertical line may be later than its end, so the two are
                    // ordered before a pixel's time is tested against them.
                    if (t >= std::min(line.info.startTime, line.info.endTime) &&
                        t <= std::max(line.info.startTime, line.info.endTime))
                        visit(scan.surfaceAt(r, column));
                }
            });
            // A column needs 11 points and a run loses its last three, which leaves 8 as the
            // smallest count.
            EXPECT_GE(line.info.numPoints, 8);
            // A line whose pixels hit several surfaces has no single plane to be measured against.
            // The check on `checked` after the loop keeps this skip from hiding more than half of
            // the lines.
            if (surface < 0) continue;
            ++checked;
            const TrafoT<double> pose = truth.devicePose(Device::Quibo, key);
            const V3 direction = TrafoT<double>::rotate(pose.rotation, line.direction);
            // The line where the column's plane (tilted with the platform) meets the surface.
            const V3 columnNormal = TrafoT<double>::rotate(
                pose.rotation, scan.geometry().direction(0, column).cross(
                                   scan.geometry().direction(scan.geometry().rows() - 1, column)));
            // Two planes meet along the cross product of their normals. Its sign depends on the
            // order of the factors, so only the absolute dot product is compared below.
            const V3 expected = scene.surface(surface).plane.head<3>().cross(columnNormal).normalized();
            // Rounding can push the dot product of two unit vectors just past 1, where acos gives
            // NaN and the comparison would fail; min holds it at 1.
            EXPECT_LT(std::acos(std::min(1.0, std::fabs(direction.dot(expected)))), 0.5 * M_PI / 180.0) << key;
            EXPECT_LT(std::acos(std::min(1.0, std::fabs(direction.z()))), 2.0 * M_PI / 180.0) << key;
            // The scene is asked for its surfaces at a time in seconds on the recording's clock,
            // not at the integer time used as key.
            const double seconds = recording.clock().relative(key);
            EXPECT_LT(scene.distanceToSurface(surface, pose * line.start(), seconds), tolerance);
            EXPECT_LT(scene.distanceToSurface(surface, pose * line.end(), seconds), tolerance);
        }
        EXPECT_GT(checked, c.getVerticalLines().size() / 2);
        // Horizontal lines whose beams all hit one plane lie on it.
        checked = 0;
        const auto& sweeps = recording.sensorData()->rangefinderSensors.at("scan");
        for (const auto& [key, line] : c.getHorizontalLines()) {
            // The line's scanLine may lie one tick below the key of its record, so the next key is
            // tried as well. The ASSERT stops the test before end() could be dereferenced.
            auto record = sweeps.find(line.info.scanLine);
            if (record == sweeps.end()) record = sweeps.find(line.info.scanLine + 1);
            ASSERT_NE(record, sweeps.end()) << line.info.scanLine;
            const std::vector<int>& beams = recording.lineLidarBeamSurfaces().at(record->first);
            const double t0 = record->second->getTimeStamp().get();
            const int surface = onePlane(scene, [&](auto visit) {
                const auto& points = record->second->getRanges();
                for (std::size_t i = 0; i < points.size(); ++i) {
                    // Point times are float seconds relative to the record. They are added to the
                    // record's time in double and only then made integer, which keeps the digits
                    // needed to compare with the line's start and end.
                    const long long t = TimeConversion::convertToIntegerTime(t0 + static_cast<double>(points[i].time));
                    if (t >= line.info.startTime && t <= line.info.endTime) visit(beams[i]);
                }
            });
            // The beams sweep the sensor's own xy plane, so a line fitted to them has no z part in
            // that frame.
            EXPECT_LT(std::fabs(line.direction.z()), 1e-6);
            if (surface < 0) continue;
            ++checked;
            const TrafoT<double> pose = truth.devicePose(Device::Hokuyo, key);
            const double seconds = recording.clock().relative(key);
            for (const V3& p : {line.start(), line.end(), line.origin})
                EXPECT_LT(scene.distanceToSurface(surface, pose * p, seconds), 0.01) << key;
        }
        EXPECT_GT(checked, c.getHorizontalLines().size() / 2);
    }
}

TEST(FineCalibrationLines, OneThreadAndManyGiveTheSameLines) {
    ambula_test::ScopedAmbulaOptions options;
    const sim::Recording& recording = *bay(true).recording;
    const auto run = [&] {
        return Calibration(&recording.scan(1), recording.sensorData(), constructionRange(), 0.05, nullptr);
    };
    // The unrestricted run has to come first: the global_control below limits TBB to one thread
    // until the end of the test.
    const Calibration many = run();
    tbb::global_control single(tbb::global_control::max_allowed_parallelism, 1);
    const Calibration one = run();
    const auto same = [](const Calibration::LineMap& a, const Calibration::LineMap& b) {
        // Equal sizes are required before the paired walk, since only `i` is checked against its
        // end. Origins are compared exactly, so the thread count may not change even the last bit.
        if (a.size() != b.size()) return false;
        for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j)
            if (i->first != j->first || i->second.origin != j->second.origin ||
                i->second.info.scanLine != j->second.info.scanLine)
                return false;
        return true;
    };
    EXPECT_TRUE(same(many.getVerticalLines(), one.getVerticalLines()));
    EXPECT_TRUE(same(many.getHorizontalLines(), one.getHorizontalLines()));
}

// A grid scan whose column c holds `counts[c]` points on a vertical line (rows 0 ...).
ambula_test::CalibrationGridScan columnsWith(const std::vector<int>& counts) {
    ambula_test::CalibrationGridScan scan(20, static_cast<int>(counts.size()), static_cast<int>(counts.size()) - 1);
    for (int c = 0; c < static_cast<int>(counts.size()); ++c)
        for (int r = 0; r < 20; ++r) {
            // Times grow down a column and jump by 1000 between columns, so columns never overlap
            // in time. Pixels without a point get a time too, which keeps a short column different
            // from one with a missing time.
            scan.times[scan.at(r, c)] = 1000 * c + r;
            // Points sit 2 cm apart in height, from -0.2 in row 0 to 0.18 in row 19, and each
            // column stands 10 cm further out in x.
            if (r < counts[static_cast<std::size_t>(c)])
                scan.points[scan.at(r, c)] = V3f(2.0f + 0.1f * c, 0.0f, -0.2f + 0.02f * r);
        }
    return scan;
}

// Pins the limit from both sides: 9, 10 and 0 points give no line, while 11 and 20 do, so columns
// 2 and 4 remain.
TEST(FineCalibrationLines, ColumnsNeedElevenPoints) {
    const ambula_test::CalibrationGridScan scan = columnsWith({9, 10, 11, 0, 20});
    auto progress = std::make_shared<ambula_test::RecordingProgress>();
    const Calibration::LineMap lines = Peer::findVerticalLines(&scan, progress, nullptr);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines.begin()->second.info.scanLine, 2);
    EXPECT_EQ(lines.begin()->second.info.numPoints, 8);
    EXPECT_EQ(std::prev(lines.end())->second.info.scanLine, 4);
    // Columns 1, 2 and 4 reached the fit: 3 of 5 columns' shares.
    EXPECT_EQ(progress->adds().size(), 3u);
    // Each of the five columns is worth 100 / 5 = 20, so three adds make 60.
    EXPECT_NEAR(progress->total(), 60.0, 1e-9);
    // A missing time ends the column; the filter drops points.
    ambula_test::CalibrationGridScan cut = columnsWith({20});
    // Without a time in row 10, rows 0 to 9 hold ten points and rows 11 to 19 nine, both below
    // eleven. Joining them across the gap would give 19 points and a line.
    cut.hasTime[cut.at(10, 0)] = false;
    EXPECT_TRUE(Peer::findVerticalLines(&cut, nullptr, nullptr).empty());
    // A true result removes the point. Row 12 lies at 0.04 and row 13 at 0.06, so rows 13 to 19 go
    // and the thirteen rows 0 to 12 stay.
    const Calibration::PointFilter upper = [](V3f p, double) { return p.z() > 0.05f; };
    const ambula_test::CalibrationGridScan whole = columnsWith({20});
    const auto filtered = Peer::findVerticalLines(&whole, nullptr, upper);
    ASSERT_EQ(filtered.size(), 1u);
    EXPECT_EQ(filtered.begin()->second.info.numPoints, 10);  // 13 points kept, the run's last three dropped
    ambula_test::CalibrationGridScan noData = columnsWith({20});
    noData.withPointData = false;
    EXPECT_INTERNAL_ERROR(Peer::findVerticalLines(&noData, nullptr, nullptr), "Scan data interface not available.");
}

// A line-LIDAR record at `seconds` with `n` points on a line along y.
std::shared_ptr<const mapping::RangefinderData> profile(double seconds, int n, bool alongX = false) {
    std::vector<mapping::TimedRangefinderPoint> points;
    for (int i = 0; i < n; ++i) {
        mapping::TimedRangefinderPoint p;
        p.position = alongX ? mapping::Vector3<float>(1.0f + 0.02f * i, 2.0f, 0.0f)
                            : mapping::Vector3<float>(2.0f, -0.3f + 0.02f * i, 0.0f);
        // The last point carries the record's own time and the earlier ones lie before it in steps
        // of 0.1 ms; with 15 points the first is at -1.4 ms.
        p.time = -0.0001f * static_cast<float>(n - 1 - i);
        points.push_back(p);
    }
    return std::make_shared<const mapping::RangefinderData>(mapping::Time(seconds), mapping::Vector3<double>(0, 0, 0),
                                                            std::move(points));
}

TEST(FineCalibrationLines, RecordsNeedFifteenPoints) {
    ambula_test::ScopedAmbulaOptions options;
    auto data = std::make_shared<SensorData>();
    auto& records = data->rangefinderSensors["scan"];
    records[TimeConversion::convertToIntegerTime(10.0)] = profile(10.0, 14);
    records[TimeConversion::convertToIntegerTime(11.0)] = profile(11.0, 15);
    const Calibration::LineMap lines = Peer::findHorizontalLines(data, nullptr, nullptr);
    ASSERT_EQ(lines.size(), 1u);
    // Integer time counts 1e7 ticks per second, so the record at 11 s has the key 110000000. The
    // record at 10 s has one point too few.
    EXPECT_EQ(lines.begin()->second.info.scanLine, static_cast<long long>(11.0 * 1e7));
    // Null sensor data gives an empty map here, while the constructor rejects it with an error.
    EXPECT_EQ(Peer::findHorizontalLines(nullptr, nullptr, nullptr).size(), 0u);
}

TEST(FineCalibrationLines, TheCapKeepsAtMostHalfAlongX) {
    ambula_test::ScopedAmbulaOptions options;
    // Four lines along x (group A) and four along y (group B): a cap of 5 keeps 2 of A.
    auto many = std::make_shared<SensorData>();
    // Even k lies along x and odd k along y, one record per second, so the two groups alternate in
    // time.
    for (int k = 0; k < 8; ++k)
        many->rangefinderSensors["scan"][TimeConversion::convertToIntegerTime(20.0 + k)] =
            profile(20.0 + k, 30, k % 2 == 0);
    AmbulaOptions::getOption<int>("SystemCalibration_MaxNumHorizontalLines", 5);
    const Calibration::LineMap capped = Peer::findHorizontalLines(many, nullptr, nullptr);
    int alongX = 0;
    for (const auto& [key, line] : capped) alongX += std::fabs(line.direction.x()) > std::fabs(line.direction.y());
    // Half of 5 in whole numbers is 2 for the lines along x, and the other 3 places go to lines
    // along y.
    EXPECT_EQ(capped.size(), 5u);
    EXPECT_EQ(alongX, 2);

    // The second sensor holds the same good records, so its mere presence is what raises the
    // error.
    many->rangefinderSensors["second"] = many->rangefinderSensors["scan"];
    EXPECT_INTERNAL_ERROR(Peer::findHorizontalLines(many, nullptr, nullptr), "Only 1 Hokuyo supported.");
}

TEST(FineCalibrationLines, NegativeCapNamesTheKey) {
    ambula_test::ScopedAmbulaOptions options;
    AmbulaOptions::getOption<int>("SystemCalibration_MaxNumHorizontalLines", -1);
    auto data = std::make_shared<SensorData>();
    // Twenty points are enough for a line, which leaves the negative cap as the only reason to
    // fail.
    data->rangefinderSensors["scan"][TimeConversion::convertToIntegerTime(10.0)] = profile(10.0, 20);
    const std::string message = ambula_test::utf8(
        ambula_test::captureInternalError([&] { Peer::findHorizontalLines(data, nullptr, nullptr); }).getDesc());
    EXPECT_NE(message.find("SystemCalibration_MaxNumHorizontalLines"), std::string::npos) << message;
}

TEST(FineCalibrationLines, BadConstructionInput) {
    ambula_test::ScopedAmbulaOptions options;
    const sim::Recording& recording = *bay(false).recording;
    // No scans: no vertical lines, so no windows and no horizontal lines.
    const Calibration empty(std::vector<const IMobileScanData*>{}, recording.sensorData(), constructionRange(), 0.05,
                            nullptr);
    EXPECT_TRUE(empty.getVerticalLines().empty());
    EXPECT_TRUE(empty.getHorizontalLines().empty());
    EXPECT_EQ(Peer::scan(empty), nullptr);
    EXPECT_INTERNAL_ERROR(Calibration(&recording.scan(0), nullptr, constructionRange(), 0.05, nullptr),
                          "No sensor data available.");
    EXPECT_INTERNAL_ERROR(Calibration(std::vector<const IMobileScanData*>{nullptr}, recording.sensorData(),
                                      constructionRange(), 0.05, nullptr),
                          "Scan data interface not available.");
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // NaN is listed apart from the negative value because a plain `t < 0` test is false for it.
    for (const double t : {-0.01, nan, std::numeric_limits<double>::infinity()})
        EXPECT_INTERNAL_ERROR(Calibration(&recording.scan(0), recording.sensorData(), constructionRange(), t, nullptr),
                              "The time tolerance must be finite and not negative.");
    Calibration::TrafoEulerAndTrans bad = constructionRange();
    // One NaN among the six numbers is enough to have the range refused.
    bad.eulerAngles.y() = nan;
    EXPECT_INTERNAL_ERROR(Calibration(&recording.scan(0), recording.sensorData(), bad, 0.05, nullptr),
                          "The calibration range must be finite.");
}

}  // namespace
