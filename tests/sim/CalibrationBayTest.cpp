/*
 * Checks the simulated calibration bay: how its platform stops and moves, how its walls and
 * structure lie, and whether a recording of it can be repeated. The geometric tests take the
 * preset or the full configuration and query motion, scene and ray casts directly, without making
 * a recording. The other two build whole recordings from the same lightened configuration and look
 * at scans, stops and sweeps. No test leaves state for another, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "sim/CalibrationBay.h"
#include "sim/PlatformMotion.h"
#include "sim/Recording.h"

namespace {

using V3 = Eigen::Vector3d;

// Takes the bay's configuration for the given number of cycles and lowers only the line LIDAR's
// rate; scanner, motion, scene and seed stay as the preset sets them.
sim::SimulationConfig lightBay(int cycles = 1) {
    sim::SimulationConfig config = sim::calibrationBaySimulation(cycles);
    config.lineLidar.rate = 4.0;  // the scans are what is looked at here
    return config;
}

TEST(CalibrationBay, StandstillScansAreStationaryAndInsideAnchorSections) {
    const sim::Recording recording(lightBay());
    // The count is asserted, not just expected, because the loop below indexes the six-entry table
    // by scan number.
    ASSERT_EQ(recording.scanCount(), 6u);
    const AnchorSections& stops = recording.truth().stops();
    ASSERT_EQ(stops.size(), 2u);
    // Two scans at the first stop, two on the way and two at the second stop. Six scans of 6 s
    // take 36 s, which fits into the 40 s that one cycle lasts.
    const std::vector<bool> expected = {true, true, false, false, true, true};
    for (std::size_t k = 0; k < recording.scanCount(); ++k) {
        const sim::SimulatedScan& scan = recording.scan(k);
        // The scan's own flag and the truth's stop sections are asked separately, and both must
        // give the expected answer. A scan that overlaps a stop only in part would show up as a
        // disagreement here.
        EXPECT_EQ(scan.isStationary(), expected[k]) << k;
        EXPECT_EQ(stops.isInAnchorSection(TimeWindow(scan.startTime(), scan.endTime())), expected[k]) << k;
        EXPECT_NEAR(TimeConversion::convertToSeconds(scan.endTime() - scan.startTime()), 6.0, 1e-6);
    }
    // Successive scans start half a head step apart.
    const double step = 2.0 * M_PI / 144.0;
    // A head step is 360 / 144 = 2.5 degrees, so the first columns must be 1.25 degrees apart. The
    // difference is not reduced modulo a turn, so the start angles have to keep rising from scan
    // to scan.
    for (std::size_t k = 1; k < recording.scanCount(); ++k)
        EXPECT_NEAR(recording.scan(k).getColumnAngle(0) - recording.scan(k - 1).getColumnAngle(0), 0.5 * step, 1e-12);
}

TEST(CalibrationBay, CyclesMakeLongerRecordings) {
    for (int cycles : {1, 2, 3}) {
        const sim::SimulationConfig config = sim::calibrationBaySimulation(cycles);
        const sim::PlatformMotion motion(config.motion);
        // A cycle adds one stop to the one the motion begins with, so three cycles have four
        // stops. The pairs c and c + 1 below rely on this.
        EXPECT_EQ(motion.stops().size(), static_cast<std::size_t>(cycles + 1));
        // One, two and three cycles last 40, 64 and 88 s.
        EXPECT_NEAR(motion.duration(), 24.0 * cycles + 16.0, 1e-12);
        // Slow moves that turn by more than 60 degrees between standstills.
        double fastest = 0.0;
        // The speed is sampled every 0.05 s, so a peak between two samples would go unseen.
        for (double t = 0.0; t <= motion.duration(); t += 0.05)
            fastest = std::max(fastest, motion.kinematics(t).velocity.norm());
        EXPECT_LE(fastest, 0.3);
        for (int c = 0; c < cycles; ++c) {
            const sim::Stop& a = motion.stops()[static_cast<std::size_t>(c)];
            const sim::Stop& b = motion.stops()[static_cast<std::size_t>(c + 1)];
            // The turn is measured from the end of one standstill to the start of the next, so it
            // covers just the move between them. The angular distance is the smaller angle between
            // the two attitudes, at most 180 degrees.
            const Eigen::Quaterniond qa = motion.pose(a.start + a.length).rotation;
            const Eigen::Quaterniond qb = motion.pose(b.start).rotation;
            EXPECT_GT(qa.angularDistance(qb), 60.0 * M_PI / 180.0) << cycles << " " << c;
        }
    }
    // At least one cycle is needed: zero and negative counts are refused, by the preset and by the
    // full configuration alike.
    EXPECT_THROW(sim::calibrationBay(0), std::invalid_argument);
    EXPECT_THROW(sim::calibrationBaySimulation(-1), std::invalid_argument);
}

TEST(CalibrationBay, WallsFaceAtLeastFiveDirectionsOffTheAxes) {
    const sim::ScenePreset bay = sim::calibrationBay();
    std::vector<double> directions;  // wall normal angles modulo 180 degrees
    for (const sim::Surface& s : bay.scene.surfaces()) {
        if (s.name != "wall") continue;
        // A plane is stored as (n, w) with n.p = w, so the first three entries are the normal.
        const V3 n = s.plane.head<3>();
        EXPECT_NEAR(n.z(), 0.0, 1e-12);
        double a = std::atan2(n.y(), n.x()) * 180.0 / M_PI;
        // Opposite normals describe the same wall direction and must fall together. A normal at
        // -30 degrees becomes 330 and then 150, and one at 150 becomes 510 and then 150 as well.
        a = std::fmod(a + 360.0, 180.0);
        // The smaller of the two remainders is the distance to the nearest multiple of 90 degrees:
        // 150 leaves 60 and 30, so this wall is 30 degrees off an axis.
        EXPECT_GT(std::min(std::fmod(a, 90.0), 90.0 - std::fmod(a, 90.0)), 10.0) << a;  // well off the axes
        directions.push_back(a);
    }
    std::sort(directions.begin(), directions.end());
    std::vector<double> distinct;
    for (double a : directions) {
        // A direction counts as new only if it is more than 20 degrees from each one kept so far.
        // The difference wraps at 180: 175 and 5 degrees differ by 170, which is really 10, so
        // they count as one.
        const bool far = std::all_of(distinct.begin(), distinct.end(), [&](double b) {
            const double d = std::fabs(a - b);
            return std::min(d, 180.0 - d) > 20.0;
        });
        if (far) distinct.push_back(a);
    }
    EXPECT_GE(distinct.size(), 5u);
}

TEST(CalibrationBay, StructureLiesAroundTheLineLidarsPlane) {
    const sim::ScenePreset bay = sim::calibrationBay();
    const double plane = sim::calibrationBayLineLidarHeight();
    int near = 0, below = 0, above = 0;
    for (const sim::Surface& s : bay.scene.surfaces()) {
        // Keeps planes that are level to within about 2.6 degrees (acos 0.999), whichever way
        // their normal points. This also keeps the divisor in the next step away from zero.
        if (s.kind != sim::SurfaceKind::Plane || std::fabs(s.plane.z()) < 0.999) continue;
        // With n.p = w, a level plane lies at z = w / n.z. The sign cancels for a normal that
        // points down: w = -0.5 and n.z = -1 give 0.5 m.
        const double height = s.plane.w() / s.plane.z();
        if (std::fabs(height - plane) > 0.3) continue;
        ++near;
        (height < plane ? below : above) += 1;
    }
    EXPECT_GE(near, 6);
    EXPECT_GE(below, 2);
    EXPECT_GE(above, 2);
    EXPECT_EQ(bay.scene.surfacesOfKind(sim::SurfaceKind::Pillar).size(), 2u);
    // The platform stays clear of everything.
    const sim::PlatformMotion motion(bay.motion);
    const sim::RigConfig rig;
    double nearest = 1e9;
    for (double t = 0.0; t <= motion.duration(); t += 0.5) {
        const TrafoT<double> pose = motion.pose(t) * rig.trueScannerTrafo();
        // A ray every 15 degrees, level in the scanner's own frame and turned into the world by
        // the scanner's pose at that time.
        for (int k = 0; k < 24; ++k) {
            const double a = 2 * M_PI * k / 24;
            const V3 direction = TrafoT<double>::rotate(pose.rotation, V3(std::cos(a), std::sin(a), 0.0));
            const double d = bay.scene.castRay(pose.translation, direction, t, 100.0).distance;
            nearest = std::min(nearest, d);
            EXPECT_LT(d, 4.5);  // walls and structure within reach of the scanner's band
        }
    }
    EXPECT_GT(nearest, 0.5);
}

// At every standstill the line LIDAR's plane, raised or lowered by a little more than the
// 0.1 m between the layers a profile is matched in, meets bright surfaces (ones the scanner's
// converter keeps) nearer than the plane itself does along some of its beams: the
// cross-section changes just outside that band on both sides, so a profile's height is
// bounded from above and below at each stop.
TEST(CalibrationBay, EveryStopSeesTheCrossSectionChangeJustAboveAndBelowTheLayers) {
    const sim::SimulationConfig config = sim::calibrationBaySimulation();
    const sim::PlatformMotion motion(config.motion);
    ASSERT_EQ(motion.stops().size(), 2u);
    for (const auto& stop : motion.stops()) {
        // The middle of the stop, where the platform is at rest.
        const double t = stop.start + 0.5 * stop.length;
        const TrafoT<double> pose = motion.pose(t) * config.rig.lineLidarTrafo;
        for (double dz : {-0.12, 0.12}) {
            int nearer = 0;
            const int beams = 1081;
            for (int b = 0; b < beams; ++b) {
                // Spreads the beams evenly over the field of view, both ends included: beam 0 is
                // at minus half of it, beam 540 at zero and beam 1080 at plus half.
                const double a = config.lineLidar.fieldOfView * (b / (beams - 1.0) - 0.5);
                const V3 d = TrafoT<double>::rotate(pose.rotation, V3(std::cos(a), std::sin(a), 0.0));
                const sim::RayHit inPlane = config.scene.castRay(pose.translation, d, t, 30.0);
                // The same beam, with its origin shifted along the world's vertical axis rather
                // than the sensor's.
                const sim::RayHit moved = config.scene.castRay(pose.translation + V3(0.0, 0.0, dz), d, t, 30.0);
                // Two distances are compared, so a beam counts only if it hits something at both
                // heights.
                if (!inPlane.hit() || !moved.hit()) continue;
                const bool bright = config.scene.surface(moved.surfaceId).appearance.reflectance >= 700;
                // The margin of 0.05 m keeps small differences along one and the same surface from
                // counting as a change of the cross-section.
                if (bright && moved.distance < inPlane.distance - 0.05) ++nearer;
            }
            EXPECT_GE(nearer, 20) << "stop at " << stop.start << " s, dz " << dz;
        }
    }
}

TEST(CalibrationBay, OneSeedGivesOneRecording) {
    const sim::SimulationConfig config = lightBay();
    const sim::Recording a(config), b(config);
    ASSERT_EQ(a.scanCount(), b.scanCount());
    // Every third scan is compared, which means scans 0 and 3: one taken at a standstill and one
    // on the move.
    for (std::size_t k = 0; k < a.scanCount(); k += 3) {
        const sim::SimulatedScan& sa = a.scan(k);
        const sim::SimulatedScan& sb = b.scan(k);
        for (int c = 0; c < sa.geometry().columns(); ++c)
            for (int r = 0; r < sa.geometry().rows(); ++r) {
                ASSERT_EQ(sa.getDistance(r, c), sb.getDistance(r, c));
            }
    }
    const auto& sweepsA = a.sensorData()->rangefinderSensors.at("scan");
    const auto& sweepsB = b.sensorData()->rangefinderSensors.at("scan");
    ASSERT_EQ(sweepsA.size(), sweepsB.size());
    // Both maps are walked in step. The sizes were asserted equal, so the end of the first is also
    // the end of the second.
    for (auto ia = sweepsA.begin(), ib = sweepsB.begin(); ia != sweepsA.end(); ++ia, ++ib) {
        ASSERT_EQ(ia->first, ib->first);
        const auto& pa = ia->second->getRanges();
        const auto& pb = ib->second->getRanges();
        ASSERT_EQ(pa.size(), pb.size());
        for (std::size_t i = 0; i < pa.size(); ++i) {
            // NaN differs from itself, so two beams without a return need their own test to count
            // as equal. If only one is NaN, the comparison below fails, as it should.
            const bool bothNan = std::isnan(pa[i].position.x) && std::isnan(pb[i].position.x);
            if (!bothNan) {
                ASSERT_EQ(pa[i].position.x, pb[i].position.x);
            }
        }
    }
}

}  // namespace
