/*
 * Runs the line detection on simulated recordings with a known scene and trajectory and scores the
 * lines against that truth. A room and a corridor are built on first use and shared by the tests.
 * For both the scanner and the line LIDAR, counts are gathered per recording, printed as shares
 * and then held against thresholds: purity of the surface under a line, angle of its normal, and
 * coverage or end positions. Further tests pin the levels found, the equality of serial and
 * parallel results, and the points and times the accessor reads back.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <set>
#include <string>

#include <tbb/global_control.h>

#include "LineScoring.h"
#include "ambula/lines/LineExtraction.h"
#include "ambula/lines/LinesDetection.h"
#include "ambula/lines/Normal16.h"
#include "sim/Presets.h"
#include "sim/Recording.h"
#include "sim/SensorSimulation.h"

namespace LD = Ux::Ambula::LinesDetection;
using ambula_test::angleDegrees;

namespace {

// The room with the line scanner at row step 8 (levels 0 to 3), three scans: the first
// stands in the start stop, the others move; and the corridor at row step 4, two scans.
sim::SimulationConfig roomConfig() {
    sim::SimulationConfig config = sim::smallRoomLineSimulation();
    config.scanner.rowStep = 8;
    config.scanner.maxScans = 3;
    config.motion.duration = 12.0;
    config.motion.pathEnd = 4.0;
    config.motion.stops = {{0.0, 4.0}, {10.0, 2.0}};
    return config;
}
sim::SimulationConfig corridorConfig() {
    sim::SimulationConfig config = sim::corridorLoopLineSimulation();
    // The row step stays at the preset's value; the level zero test below asserts that it is 4.
    config.scanner.maxScans = 2;
    config.motion.duration = 16.0;
    config.motion.pathEnd = 9.0;
    config.motion.stops = {{0.0, 6.0}, {14.0, 2.0}};
    return config;
}

// A function-local static is built at the first call and then shared, so tests that don't need the
// recording don't pay for the simulation. It is handed out as const because later tests read the
// same object.
const sim::Recording& room() {
    static const sim::Recording recording(roomConfig());
    return recording;
}
const sim::Recording& corridor() {
    static const sim::Recording recording(corridorConfig());
    return recording;
}

// The iteration order of this map is also the column order of the detection: the tests below walk
// it and count columns alongside.
const SensorData::TimeMap<mapping::RangefinderData>& sweeps(const sim::Recording& r) {
    return r.sensorData()->rangefinderSensors.at(sim::kLineLidarSensorName);
}

// Holds a function rather than a recording, so that initialising the table does not already run
// the simulations.
struct Rig {
    const char* name;
    const sim::Recording& (*recording)();
};
const Rig kRigs[] = {{"room", &room}, {"corridor", &corridor}};

// Sums over the scans of one recording. Stationary and moving scans are kept apart because the
// thresholds on normals apply to the stationary ones, while the moving share is just printed.
struct ScannerScore {
    int lines = 0, pure = 0;
    int stationaryPlaneLines = 0, stationaryGoodNormals = 0;
    int movingPlaneLines = 0, movingGoodNormals = 0;
    long nearPlanePixels = 0, coveredNearPlanePixels = 0;
    int darkNeighbourhoods = 0;
};

// More than five values and more than half of them below 1000.
bool mostlyDark(const sim::SimulatedScan& scan, int column, int from, int to) {
    int count = 0, dark = 0;
    // The strip [from, to) is clipped to the image and may end up too short to judge. From -14 to
    // 6 leaves rows 0 to 5, which is six values and just enough, and four of them must be dark;
    // one row fewer gives false whatever the values are.
    for (int row = std::max(from, 0); row < std::min(to, scan.geometry().rows()); ++row) {
        ++count;
        if (scan.getPixelValue(row, column) < 1000) ++dark;
    }
    return count > 5 && 2 * dark > count;
}

// Adds the counts of one scan to the score. It returns void because the ASSERT inside needs that;
// a failure there leaves this function, not the calling test.
void scoreScan(const sim::Recording& rec, const sim::SimulatedScan& scan, ScannerScore& score) {
    const LD::Result result = LD::detectLines(&scan);
    const int rows = scan.geometry().rows();
    const int columns = scan.geometry().columns();
    // One flag per pixel, stored column by column as c * rows + r. The coverage loop at the end
    // must use the same index.
    std::vector<char> covered(static_cast<std::size_t>(rows * columns), 0);
    for (const auto& [g, lines] : result.lines) {
        for (const LD::Result::Line& line : lines) {
            ++score.lines;
            const ambula_test::LineSurface surface = ambula_test::scannerLineSurface(scan, line);
            const bool onPlane = ambula_test::isPlane(rec.scene(), surface.surfaceId);
            if (onPlane && surface.fraction >= 0.9) ++score.pure;
            // firstPixel and lastPixel are both inclusive here, unlike the from and to of the line
            // LIDAR lines, where `to` is one past the end.
            for (int c = line.firstPixel.x; c <= line.lastPixel.x; ++c) {
                for (int r = line.firstPixel.y; r <= line.lastPixel.y; ++r)
                    covered[static_cast<std::size_t>(c * rows + r)] = 1;
                // Looks at the rows just before and just after the line, in each of its columns.
                // The count goes up per column, so a line two columns wide can add two; the test
                // expects zero in total.
                if (mostlyDark(scan, c, line.firstPixel.y - 20, line.firstPixel.y) ||
                    mostlyDark(scan, c, line.lastPixel.y + 1, line.lastPixel.y + 20))
                    ++score.darkNeighbourhoods;
            }
            // Without a plane there is no true normal to compare with. Such a line has already
            // been counted in `lines` and so lowers the purity.
            if (!onPlane) continue;
            long long time = 0;
            // One pose stands for the whole line, taken at the time of its middle row: rows 100 to
            // 140 use row 120. On a moving device the pose differs from row to row, so the middle
            // keeps the error small at both ends.
            ASSERT_TRUE(scan.getPointTime((line.firstPixel.y + line.lastPixel.y) / 2, line.firstPixel.x, &time));
            const TrafoT<double> pose = rec.truth().devicePose(Device::Quibo, time);
            // A normal is a direction, so just the rotation applies to it. The device position
            // goes into the true normal instead, and the angle test below is sensitive to the
            // sign.
            const Eigen::Vector3d n = pose.rotation * Ux::Ambula::unpackNormal16(line.packedNormal);
            const Eigen::Vector3d truth =
                ambula_test::planeNormalFacing(rec.scene(), surface.surfaceId, pose.translation);
            const bool good = angleDegrees(n, truth) < 2.0;
            if (scan.isStationary()) {
                ++score.stationaryPlaneLines;
                score.stationaryGoodNormals += good;
            } else {
                ++score.movingPlaneLines;
                score.movingGoodNormals += good;
            }
        }
    }
    // Rounds down to an even number of columns, so 101 columns count as 100 and an odd last one is
    // not held against the coverage.
    for (int c = 0; c < 2 * (columns / 2); ++c) {
        for (int r = 0; r < rows; ++r) {
            if (!ambula_test::isPlane(rec.scene(), scan.surfaceAt(r, c)) || scan.getDistance(r, c) >= 6.0) continue;
            ++score.nearPlanePixels;
            score.coveredNearPlanePixels += covered[static_cast<std::size_t>(c * rows + r)];
        }
    }
}

// An empty whole gives 0 instead of a division by zero. The lower thresholds then fail when
// nothing was counted, rather than pass by accident.
double share(long part, long whole) {
    return whole == 0 ? 0.0 : static_cast<double>(part) / static_cast<double>(whole);
}

TEST(LinesDetectionOnTheRig, ScannerLinesLieOnPlanesWithTheirNormals) {
    for (const Rig& rig : kRigs) {
        const sim::Recording& rec = rig.recording();
        ScannerScore score;
        bool anyStationary = false;
        for (std::size_t i = 0; i < rec.scanCount(); ++i) {
            anyStationary |= rec.scan(i).isStationary();
            scoreScan(rec, rec.scan(i), score);
        }
        // Guards the threshold on stationary normals, which would otherwise have no lines to
        // judge.
        ASSERT_TRUE(anyStationary) << rig.name;
        ASSERT_GT(score.lines, 100) << rig.name;
        std::printf(
            "[ figures  ] %s scanner: %d lines, %.1f %% pure; normals within 2 deg: stationary %.1f %% of %d, "
            "moving %.1f %% of %d; near plane pixels covered %.1f %%\n",
            rig.name, score.lines, 100 * share(score.pure, score.lines),
            100 * share(score.stationaryGoodNormals, score.stationaryPlaneLines), score.stationaryPlaneLines,
            100 * share(score.movingGoodNormals, score.movingPlaneLines), score.movingPlaneLines,
            100 * share(score.coveredNearPlanePixels, score.nearPlanePixels));
        EXPECT_GE(share(score.pure, score.lines), 0.95) << rig.name;
        EXPECT_GE(share(score.stationaryGoodNormals, score.stationaryPlaneLines), 0.95) << rig.name;
        EXPECT_GE(share(score.coveredNearPlanePixels, score.nearPlanePixels), 0.5) << rig.name;
        EXPECT_EQ(score.darkNeighbourhoods, 0) << rig.name;
    }
}

TEST(LinesDetectionOnTheRig, RowStepEightGivesFourLevels) {
    const sim::SimulatedScan& scan = room().scan(0);
    ASSERT_EQ(scan.getRowStep(), 8);
    std::set<int> levels;
    // Naming the data member directly keeps the temporary result alive for the whole loop. Going
    // through a function that returns a reference would leave the loop reading a destroyed object.
    for (const auto& [g, lines] : LD::detectLines(&scan).lines)
        for (const LD::Result::Line& line : lines) levels.insert(line.level);
    // Comparing sets demands each level from 0 to 3 at least once and no other level.
    EXPECT_EQ(levels, (std::set<int>{0, 1, 2, 3}));
}

TEST(LinesDetectionOnTheRig, FloorAndWallsHaveLevelZeroLines) {
    // The line scanner at its own row step 4: the floor and the walls around the start are
    // found at the coarsest step, as the Z-translation variant and the bundle terms need.
    const sim::Recording& rec = corridor();
    const sim::SimulatedScan& scan = rec.scan(0);
    ASSERT_EQ(scan.getRowStep(), 4);
    std::map<std::string, int> levelZero;
    for (const auto& [g, lines] : LD::detectLines(&scan).lines) {
        for (const LD::Result::Line& line : lines) {
            const int id = ambula_test::scannerLineSurface(scan, line).surfaceId;
            // The id is tested before the surface lookup, as a negative one names no surface. A
            // new name starts at zero in the map.
            if (line.level == 0 && id >= 0) ++levelZero[rec.scene().surface(id).name];
        }
    }
    // A surface that was never hit is inserted with count 0 by the lookup and fails the check
    // under its own name.
    for (const char* name : {"floor", "south wall", "block -y"}) EXPECT_GT(levelZero[name], 10) << name;
}

// The counts narrow step by step: pure lines are a subset of all lines, and onPlanes a subset of
// the pure ones. Here a pure line may lie on a surface that is not a plane, unlike in the scanner
// score. Two ends are checked for each line in onPlanes.
struct LidarScore {
    int lines = 0, pure = 0, onPlanes = 0, goodNormals = 0, endsChecked = 0, goodEnds = 0;
};

TEST(LinesDetectionOnTheRig, LineLidarLinesLieOnWallsWithTheirNormals) {
    for (const Rig& rig : kRigs) {
        const sim::Recording& rec = rig.recording();
        const auto& profiles = sweeps(rec);
        const LD::Result result = LD::detectLines(profiles);
        // One entry per profile, which lets c below run in step with the profiles.
        ASSERT_EQ(result.lines.size(), profiles.size());
        LidarScore score;
        int c = 0;
        for (const auto& [stamp, profile] : profiles) {
            const std::vector<int>& beams = rec.lineLidarBeamSurfaces().at(stamp);
            const auto& lines = result.getLines(c);
            std::vector<Eigen::Vector3f> points;
            // The extraction is repeated on the column's points because the check of the ends
            // needs origin, direction and parameter range of each segment. The k-th segment is
            // then paired with the k-th detected line, so both lists must have the same length and
            // order.
            for (int i = 0; i < result.accessor->pixelRows; ++i) points.push_back(result.accessor->getPoint(i, c));
            const auto extracted =
                Ux::Ambula::extractLines(points, Ux::Ambula::LineExtractionParams::lineLidarProfiles());
            ASSERT_EQ(extracted.size(), lines.size());
            for (std::size_t k = 0; k < lines.size(); ++k) {
                const LD::Result::Line& line = lines[k];
                ++score.lines;
                const ambula_test::LineSurface surface = ambula_test::lineLidarLineSurface(beams, line);
                // Pure: on one surface. Normals and ends are scored on the plane surfaces.
                if (surface.surfaceId < 0 || surface.fraction < 0.9) continue;
                ++score.pure;
                // A line of a few beams (down to a single point, whose normal is the zero vector by
                // construction) defines no direction: normals and ends are scored on lines of at
                // least ten beams on plane surfaces.
                if (!ambula_test::isPlane(rec.scene(), surface.surfaceId) || line.to.y - line.from.y < 10) continue;
                ++score.onPlanes;
                long long tFirst = 0, tLast = 0;
                ASSERT_TRUE(result.accessor->getPointTime(line.from.y, c, tFirst));
                // `to` is exclusive, so the last beam of the line is one row before it.
                ASSERT_TRUE(result.accessor->getPointTime(line.to.y - 1, c, tLast));
                // The normal is judged at the midpoint between the times of the first and last
                // beam, as a single pose has to serve the whole line.
                const TrafoT<double> pose = rec.truth().devicePose(Device::Hokuyo, (tFirst + tLast) / 2);
                const Eigen::Vector3d n = pose.rotation * Ux::Ambula::unpackNormal16(line.packedNormal);
                const Eigen::Vector3d truth =
                    ambula_test::planeNormalFacing(rec.scene(), surface.surfaceId, pose.translation);
                score.goodNormals += angleDegrees(n, truth) < 2.0;
                // The segment's ends, each at the time of the row it stands for.
                const auto& e = extracted[k];
                const Eigen::Vector3d a = e.origin + e.tMin * e.direction, b = e.origin + e.tMax * e.direction;
                const Eigen::Vector3d pFirst = points[static_cast<std::size_t>(e.first)].cast<double>();
                // The direction may run against the beam order, so the end nearer to the first
                // point is taken as the first. Swapped ends would be placed with each other's
                // times.
                const bool aIsFirst = (a - pFirst).norm() <= (b - pFirst).norm();
                const Eigen::Vector3d ends[2] = {aIsFirst ? a : b, aIsFirst ? b : a};
                const long long times[2] = {tFirst, tLast};
                for (int j = 0; j < 2; ++j) {
                    // Each end is moved to the world with the pose at its own time. Using the
                    // middle pose for both would add the device's motion during the sweep to the
                    // distance.
                    const Eigen::Vector3d world = rec.truth().devicePose(Device::Hokuyo, times[j]) * ends[j];
                    ++score.endsChecked;
                    score.goodEnds += ambula_test::distanceToPlane(rec.scene(), surface.surfaceId, world) < 0.03;
                }
            }
            // The continue statements above belong to the inner loop over lines, so the column
            // still advances once per profile.
            ++c;
        }
        ASSERT_GT(score.lines, 100) << rig.name;
        std::printf(
            "[ figures  ] %s line LIDAR: %d lines, %.1f %% pure, normals within 2 deg %.1f %%, "
            "ends within 3 cm %.1f %%\n",
            rig.name, score.lines, 100 * share(score.pure, score.lines), 100 * share(score.goodNormals, score.onPlanes),
            100 * share(score.goodEnds, score.endsChecked));
        EXPECT_GE(share(score.pure, score.lines), 0.95) << rig.name;
        EXPECT_GE(share(score.goodNormals, score.onPlanes), 0.95) << rig.name;
        EXPECT_GE(share(score.goodEnds, score.endsChecked), 0.95) << rig.name;
    }
}

// Compares with exact equality and no tolerance, because the thread count must not change the
// result at all. The sizes are asserted first, so the indexing into the other list stays in range.
void expectSameLines(const LD::Result& a, const LD::Result& b) {
    ASSERT_EQ(a.lines.size(), b.lines.size());
    for (const auto& [g, lines] : a.lines) {
        const auto& other = b.getLines(g);
        ASSERT_EQ(lines.size(), other.size()) << g;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            EXPECT_TRUE(lines[i].from == other[i].from && lines[i].to == other[i].to &&
                        lines[i].firstPixel == other[i].firstPixel && lines[i].lastPixel == other[i].lastPixel &&
                        lines[i].packedNormal == other[i].packedNormal &&
                        lines[i].normalUncertainty == other[i].normalUncertainty && lines[i].level == other[i].level)
                << "column " << g << " line " << i;
        }
    }
}

TEST(LinesDetectionOnTheRig, SameDetectionsWithOneThreadAndWithAll) {
    const sim::Recording& rec = corridor();
    const sim::SimulatedScan& scan = rec.scan(1);
    const LD::Result parallelScan = LD::detectLines(&scan);
    const LD::Result parallelProfiles = LD::detectLines(sweeps(rec));
    // Limits TBB to one thread from here until the object goes out of scope. The parallel results
    // must therefore be computed before it is constructed, or both sides of the comparison would
    // be serial.
    tbb::global_control serial(tbb::global_control::max_allowed_parallelism, 1);
    expectSameLines(LD::detectLines(&scan), parallelScan);
    expectSameLines(LD::detectLines(sweeps(rec)), parallelProfiles);
}

// Rows of the accessor are beams within a profile, and columns are the profiles in map order.
TEST(LinesDetectionOnTheRig, LineLidarAccessorOfAScanReadsItsRecordedPoints) {
    const sim::SimulatedScan& scan = room().scan(1);
    const auto accessor = LD::createPointAccessor(&scan, Device::Hokuyo);
    const auto& recorded = scan.getSensorData()->rangefinderSensors.at(sim::kLineLidarSensorName);
    ASSERT_EQ(accessor->pixelColumns, static_cast<int>(recorded.size()));
    int c = 0, points = 0;
    for (const auto& [stamp, profile] : recorded) {
        for (std::size_t i = 0; i < profile->getRanges().size(); ++i) {
            const auto& p = profile->getRanges()[i].position;
            // A beam whose x is not finite must read as the zero vector, not as NaN. The
            // comparison below is exact, and NaN would never compare equal.
            const Eigen::Vector3f expected =
                std::isfinite(p.x) ? Eigen::Vector3f(p.x, p.y, p.z) : Eigen::Vector3f::Zero();
            ASSERT_EQ(accessor->getPoint(static_cast<int>(i), c), expected);
            long long t = 0;
            ASSERT_TRUE(accessor->getPointTime(static_cast<int>(i), c, t));
            // The beam's time offset is scaled by 1e7 to the unit of the stamps: an offset of 0.01
            // becomes 100000. The tolerance of one unit absorbs the rounding to whole numbers.
            ASSERT_NEAR(static_cast<double>(t - stamp), profile->getRanges()[i].time * 1e7, 1.0);
            ++points;
        }
        ++c;
    }
    // Makes sure the loops compared a real amount of data; empty profiles would otherwise pass.
    EXPECT_GT(points, 1000);
}

}  // namespace
