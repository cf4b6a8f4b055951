/*
 * Builds complete simulated recordings of a small room and holds what they hand out against the
 * ground truth they carry. Sensor data, scans and truth are joined by integer time: a point
 * measured in a device's frame is carried into the world with the pose at its own time and must
 * then lie on the surface it came from. Reproducibility is judged through one digest over the
 * outputs, which therefore has to read them in a fixed order. Several loops keep counts, so that a
 * test cannot pass by finding nothing to check.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include <tbb/task_arena.h>
#include <Eigen/Geometry>

#include "SimTestConfigs.h"
#include "data/TimeConversion.h"
#include "data/Trajectory.h"
#include "sim/Recording.h"

namespace {

using V3 = Eigen::Vector3d;

// Folds values into one 64-bit number in the order they are added, so the order counts as well as
// the values. Two digests can be compared only if both were fed the same way.
class Digest {
public:
    // Takes the raw bytes of the value, so T must hold its value in itself and have no padding: a
    // pointer would add an address, and padding bytes may differ between equal values. Zero and
    // minus zero count as different.
    template <class T>
    void add(const T& value) {
        const unsigned char* p = reinterpret_cast<const unsigned char*>(&value);
        for (std::size_t i = 0; i < sizeof(T); ++i) h_ = (h_ ^ p[i]) * 1099511628211ULL;
    }
    std::uint64_t value() const { return h_; }

private:
    std::uint64_t h_ = 1469598103934665603ULL;
};

// Everything a recording hands to the library, and its truth, in one number.
std::uint64_t digest(const sim::Recording& recording) {
    Digest d;
    const SensorData& data = *recording.sensorData();
    for (const auto& [t, imu] : data.imuSensors.at("imu")) {
        d.add(t);
        d.add(imu->getLinearAcceleration());
        d.add(imu->getAngularVelocity());
    }
    for (const auto& [t, sweep] : data.rangefinderSensors.at("scan")) {
        d.add(t);
        for (const auto& p : sweep->getRanges()) {
            d.add(p.position);
            d.add(p.time);
        }
    }
    for (const auto& [t, status] : data.scanningStatusSensors.at("scanningStatus")) {
        d.add(t);
        d.add(status->getStationary());
    }
    for (std::size_t k = 0; k < recording.scanCount(); ++k) {
        const sim::SimulatedScan& scan = recording.scan(k);
        for (int c = 0; c < scan.geometry().columns(); ++c)
            for (int r = 0; r < scan.geometry().rows(); ++r) {
                unsigned char bytes[ScanPointRecord::SIZE];
                // The record is serialised first and the resulting bytes are hashed, so any
                // padding inside the record object stays out of the digest.
                scan.getLocalPoint(r, c).toBytes(bytes);
                for (const unsigned char b : bytes) d.add(b);
                // Set to zero for every pixel, so one for which no time is written still adds a
                // defined value.
                long long t = 0;
                scan.getPixelTime(r, c, &t);
                d.add(t);
                d.add(scan.surfaceAt(r, c));
            }
        for (const auto& [device, byTime] : scan.getGravityMeasurements())
            for (const auto& [t, g] : byTime) {
                d.add(device);
                d.add(t);
                d.add(g.x());
                d.add(g.y());
                d.add(g.z());
            }
    }
    for (const TrajectoryNode& node : recording.truth().trajectoryData().nodes) {
        d.add(node.time);
        d.add(node.pose.translation.x());
        d.add(node.pose.rotation.w());
    }
    return d.value();
}

// Switches on IMU and gravity noise on top of the quick room, so that the seed acts on these
// streams as well. Everything but the seed is the same for two calls, so a difference between two
// recordings comes from the seed.
sim::SimulationConfig noisyQuickRoom(std::uint64_t seed) {
    sim::SimulationConfig config = sim_test::quickRoom();
    config.seed = seed;
    config.imu.gyroNoise = 0.002;
    config.imu.accelerometerNoise = 0.02;
    config.gravity.noise = 0.003;
    return config;
}

TEST(Recording, OneSeedGivesIdenticalDataWhateverTheThreads) {
    const std::uint64_t first = digest(sim::Recording(noisyQuickRoom(5)));
    std::uint64_t single = 0;
    // An arena of one slot keeps any parallel loop inside it on the calling thread. The digest
    // agrees with the one made outside only if no result depends on how the work is split, for
    // example through a random generator shared by the tasks.
    tbb::task_arena one(1);
    one.execute([&] { single = digest(sim::Recording(noisyQuickRoom(5))); });
    EXPECT_EQ(first, single);
    EXPECT_EQ(first, digest(sim::Recording(noisyQuickRoom(5))));
    // A different seed must change the digest, otherwise the equalities above could come from a
    // digest that sees no noise.
    EXPECT_NE(first, digest(sim::Recording(noisyQuickRoom(6))));
}

TEST(Recording, SeedsChangeTheNoiseNotTheScene) {
    const sim::Recording a(noisyQuickRoom(1)), b(noisyQuickRoom(2));
    int differentRanges = 0, compared = 0;
    for (std::size_t k = 0; k < a.scanCount(); ++k)
        for (int c = 0; c < a.scan(k).geometry().columns(); ++c)
            for (int r = 0; r < a.scan(k).geometry().rows(); ++r) {
                ASSERT_EQ(a.scan(k).surfaceAt(r, c), b.scan(k).surfaceAt(r, c));
                const double da = a.scan(k).getDistance(r, c), db = b.scan(k).getDistance(r, c);
                if (da == 0.0) continue;
                ++compared;
                differentRanges += da != db ? 1 : 0;
                // The bound grows with the configured range noise, so it keeps its meaning when
                // that noise is changed, and it leaves room for the two recordings being off in
                // opposite directions.
                EXPECT_NEAR(da, db, 12 * a.config().scanner.rangeNoise);
            }
    // Some pairs may come out equal by chance, so nine tenths suffice: of 1000 compared, more than
    // 900 must differ. Multiplying before dividing matters, since 9 / 10 in integers is zero.
    EXPECT_GT(differentRanges, compared * 9 / 10);
}

TEST(Recording, TruthHoldsTheTrajectoryDevicesAndTargets) {
    sim::SimulationConfig config = sim_test::quickRoom();
    // With an error other than the identity the true and the nominal mounting differ, so the
    // checks below can tell which of the two each part of the truth returns.
    config.rig.scannerError = TrafoT<double>(
        V3(0.01, -0.02, 0.015), Eigen::Quaterniond(Eigen::AngleAxisd(0.02, V3(0.1, 0.2, 1.0).normalized())), true);
    const sim::Recording recording(config);
    const sim::GroundTruth& truth = recording.truth();

    const TrajectoryData& data = truth.trajectoryData();
    ASSERT_EQ(data.deviceTrafos.size(), 4u);
    // Coefficients are compared directly, so a quaternion and its negative count as different
    // although they turn alike.
    const auto same = [](const TrafoT<double>& a, const TrafoT<double>& b) {
        return (a.translation - b.translation).norm() < 1e-15 &&
               (a.rotation.coeffs() - b.rotation.coeffs()).norm() < 1e-15;
    };
    EXPECT_TRUE(same(data.deviceTrafos.at(Device::Hokuyo), TrafoT<double>::identity()));
    // The error stands to the right of the nominal mounting and is therefore expressed in the
    // scanner's nominal frame, not in that of the platform.
    EXPECT_TRUE(same(data.deviceTrafos.at(Device::Quibo), config.rig.scannerTrafo * config.rig.scannerError));
    EXPECT_TRUE(same(data.deviceTrafos.at(Device::ExternalReference), TrafoT<double>::identity()));
    EXPECT_TRUE(same(data.deviceTrafos.at(Device::Gravity), TrafoT<double>::identity()));
    EXPECT_TRUE(same(truth.nominalTrajectoryData().deviceTrafos.at(Device::Quibo), config.rig.scannerTrafo));
    EXPECT_TRUE(same(truth.nominalScannerTrafo(), config.rig.scannerTrafo));
    EXPECT_THROW(truth.deviceTrafo(Device::None), std::out_of_range);

    // Nodes every 0.05 s over the whole run, exactly on the true poses.
    ASSERT_EQ(data.nodes.size(), 241u);
    // The run starts at 1000 s and lasts 12 s; 12 / 0.05 gives 240 intervals and, with both ends,
    // 241 nodes.
    EXPECT_DOUBLE_EQ(data.nodes.front().time, 1000.0);
    EXPECT_DOUBLE_EQ(data.nodes.back().time, 1012.0);
    for (const TrajectoryNode& node : data.nodes) {
        const long long t = TimeConversion::convertToIntegerTime(node.time);
        EXPECT_TRUE(same(node.pose, truth.pose(t)));
        EXPECT_TRUE(node.valid);
        EXPECT_EQ(node.type, TrajectoryNode::Type::Regular);
    }
    // The trajectory the library builds from it follows the truth closely between nodes.
    const Trajectory scanner = data.buildTrajectoryFromTrajectoryNodes(Device::Quibo);
    // Starting at 0.013 s in steps of 0.31 s, no sample falls on a multiple of 0.05 s, so each
    // lies between two nodes. For scale, a straight chord between nodes misses a path with 1 m/s²
    // by up to 1 * 0.05² / 8, about 0.3 mm.
    for (double s = 0.013; s < 12.0; s += 0.31) {
        const long long t = recording.clock().ticks(s);
        EXPECT_LT((scanner.sample(t).translation - truth.devicePose(Device::Quibo, t).translation).norm(), 5e-4);
    }

    // Targets: every plane and sphere of the scene, by surface id.
    const sim::Scene& scene = recording.scene();
    EXPECT_EQ(truth.planes().size(), scene.surfacesOfKind(sim::SurfaceKind::Plane).size());
    EXPECT_EQ(truth.spheres().size(), 4u);
    for (const auto& [id, sphere] : truth.spheres()) {
        EXPECT_EQ(sphere.center, scene.surface(id).centre);
        EXPECT_EQ(sphere.radius, 0.1);
    }
    const Ux::Ambula::SetOfTargets targets = truth.targets();
    for (const auto& [id, plane] : truth.planes()) EXPECT_EQ(targets.planes.getPlane(id), plane);
    EXPECT_EQ(targets.spheres.getSphereIds().size(), 4u);
    // Anchor sections: the stops in integer time.
    EXPECT_EQ(truth.stops().size(), 3u);
    EXPECT_EQ(truth.stops().begin()->start, recording.clock().startTicks());
    // The clock takes seconds from the start of the run, so ticks(2.0) is 2 s after startTicks()
    // and not the absolute time 2 s.
    EXPECT_EQ(truth.stops().begin()->end, recording.clock().ticks(2.0));
}

TEST(Recording, TheScannerErrorIsInTheData) {
    sim::SimulationConfig config = sim_test::quickRoomNoiseFree();
    config.scanner.maxScans = 1;
    // A pure shift of 3 cm along the scanner's own z axis: without a turn, the effect is the same
    // for every point, near or far.
    config.rig.scannerError = TrafoT<double>(V3(0.0, 0.0, 0.03), Eigen::Quaterniond::Identity(), true);
    const sim::Recording recording(config);
    const sim::SimulatedScan& scan = recording.scan(0);
    const TrafoT<double> nominal = recording.truth().nominalScannerTrafo();
    int off = 0, total = 0;
    for (int c = 0; c < scan.geometry().columns(); ++c)
        for (int r = 0; r < scan.geometry().rows(); ++r) {
            const int id = scan.surfaceAt(r, c);
            if (id != 0) continue;  // the floor
            long long t = 0;
            scan.getPixelTime(r, c, &t);
            const ScanPointRecord p = scan.getLocalPoint(r, c);
            // The point was measured from the true mounting but is placed with the nominal one, as
            // if the error were unknown. The shift is thus missing from the result, and the point
            // ends up 3 cm away from where the ray hit.
            const V3 believed = recording.truth().pose(t) * (nominal * V3(p.position.x, p.position.y, p.position.z));
            ++total;
            // The distance has no sign, so it is compared with 0.03 itself. The tolerance leaves
            // room for a tilted platform: at 2 degrees the height changes by 0.03 * cos(2°), only
            // about 0.02 mm less than 3 cm.
            off += std::abs(recording.scene().distanceToSurface(id, believed, 0.0) - 0.03) < 1e-4 ? 1 : 0;
        }
    EXPECT_GT(total, 100);
    EXPECT_EQ(off, total);  // with the nominal mounting every floor point seems 3 cm too low
}

TEST(Recording, ScannerObservationsLieOnTheirTargetsAtTheirTimes) {
    const sim::Recording recording(sim_test::quickRoomNoiseFree());
    const sim::GroundTruth& truth = recording.truth();
    const int floor = 0;
    // The test names the floor by its id, so it first makes sure that id 0 is the floor.
    ASSERT_EQ(recording.scene().surface(floor).name, "floor");
    const int sphere = recording.scene().surfacesOfKind(sim::SurfaceKind::Sphere).front();
    std::size_t planeObservations = 0, sphereObservations = 0;
    for (std::size_t k = 0; k < recording.scanCount(); ++k) {
        for (const int target : {floor, sphere}) {
            // The coarse grid sees a sphere in one or two pixels per column.
            const std::size_t minPoints = target == floor ? 3 : 1;
            for (const sim::TargetObservation& o : recording.scannerObservations(k, target, minPoints)) {
                EXPECT_EQ(o.device, Device::Quibo);
                EXPECT_EQ(o.targetId, target);
                EXPECT_GE(o.points.size(), minPoints);
                EXPECT_GE(o.time, recording.scan(k).startTime());
                EXPECT_LT(o.time, recording.scan(k).endTime());
                // The points are in the scanner's frame at the time of the observation. The
                // platform moves while it scans, so the pose must be taken at o.time and not at
                // the start of the scan.
                const TrafoT<double> pose = truth.devicePose(Device::Quibo, o.time);
                for (const V3& p : o.points) {
                    const V3 world = pose * p;
                    if (target == floor) {
                        EXPECT_EQ(o.targetType, TargetType::Plane);
                        const Eigen::Vector4d& plane = truth.planes().at(floor);
                        EXPECT_NEAR(plane.head<3>().dot(world), plane[3], 2e-5);
                    } else {
                        EXPECT_EQ(o.targetType, TargetType::Sphere);
                        const auto& s = truth.spheres().at(sphere);
                        EXPECT_NEAR((world - s.center).norm(), s.radius, 2e-5);
                    }
                }
                (target == floor ? planeObservations : sphereObservations) += 1;
            }
        }
    }
    EXPECT_GT(planeObservations, 100u);
    EXPECT_GT(sphereObservations, 0u);
    // A pillar is neither plane nor sphere and so is no target; asking for one is refused rather
    // than answered with an empty list.
    EXPECT_THROW(recording.scannerObservations(0, recording.scene().surfacesOfKind(sim::SurfaceKind::Pillar).front()),
                 std::invalid_argument);
    EXPECT_THROW(recording.scannerObservations(99, floor), std::out_of_range);
}

TEST(Recording, LineLidarObservationsLieOnTheirTargets) {
    const sim::Recording recording(sim_test::quickRoomNoiseFree());
    const sim::GroundTruth& truth = recording.truth();
    for (const auto& [id, plane] : truth.planes()) {
        const auto observations = recording.lineLidarObservations(id, 10);
        for (const sim::TargetObservation& o : observations) {
            EXPECT_EQ(o.device, Device::Hokuyo);
            // An observation carries the exact time of its sweep, so it can be looked up in the
            // sensor data by that key.
            EXPECT_TRUE(recording.sensorData()->rangefinderSensors.at("scan").count(o.time));
            const TrafoT<double> pose = truth.devicePose(Device::Hokuyo, o.time);
            for (const V3& p : o.points) EXPECT_NEAR(plane.head<3>().dot(pose * p), plane[3], 2e-5);
        }
        // The line LIDAR sweeps at the height of the walls; the floor and ceiling are out of its plane.
        const std::string& name = recording.scene().surface(id).name;
        if (name.find("wall") != std::string::npos) {
            EXPECT_FALSE(observations.empty()) << name;
        }
        if (name == "floor" || name == "ceiling") {
            EXPECT_TRUE(observations.empty()) << name;
        }
    }
}

TEST(Recording, ScansFillTheRunOrStopAtTheLimit) {
    sim::SimulationConfig config = sim_test::quickRoom();
    config.scanner.maxScans = 2;
    const sim::Recording limited(config);
    EXPECT_EQ(limited.scanCount(), 2u);
    EXPECT_EQ(limited.scanPointers().size(), 2u);
    // The pointers lead to the recording's own scans, so they must not be used after the recording
    // is gone.
    EXPECT_EQ(limited.scanPointers()[1], &limited.scan(1));
    EXPECT_THROW(limited.scan(2), std::out_of_range);
    config.motion.duration = 2.9;  // shorter than one scan
    // The shortened run must still be a valid motion, and a stop that reaches beyond its end would
    // be refused before any scan is counted.
    config.motion.stops.clear();
    config.motion.pathEnd = 1.0;
    EXPECT_EQ(sim::Recording(config).scanCount(), 0u);
}

TEST(Recording, RefusesUnusableConfigurations) {
    struct Case {
        const char* what;
        void (*change)(sim::SimulationConfig&);
    };
    const std::vector<Case> cases = {
        {"gravity of a frame that is not on the platform",
         [](sim::SimulationConfig& c) { c.gravity.devices = {Device::ExternalReference}; }},
        {"negative gravity noise", [](sim::SimulationConfig& c) { c.gravity.noise = -1.0; }},
        {"one row", [](sim::SimulationConfig& c) { c.scanner.rows = 1; }},
        {"polar angles upside down",
         [](sim::SimulationConfig& c) {
             c.scanner.topPolarAngle = 2.0;
             c.scanner.bottomPolarAngle = 1.0;
         }},
        {"mirror at rest", [](sim::SimulationConfig& c) { c.scanner.mirrorRate = 0.0; }},
        {"no IMU rate", [](sim::SimulationConfig& c) { c.imu.rate = 0.0; }},
        {"one beam", [](sim::SimulationConfig& c) { c.lineLidar.beams = 1; }},
        {"full circle field of view", [](sim::SimulationConfig& c) { c.lineLidar.fieldOfView = 7.0; }},
        {"no status interval", [](sim::SimulationConfig& c) { c.statusInterval = 0.0; }},
        {"no node interval", [](sim::SimulationConfig& c) { c.truthNodeInterval = -1.0; }},
        {"infinite start", [](sim::SimulationConfig& c) { c.startTime = INFINITY; }},
        {"too many rows for the mirror",
         [](sim::SimulationConfig& c) {
             // Both values push the same way: more rows per turn and faster turns leave less time
             // for each row.
             c.scanner.rows = 100000;
             c.scanner.mirrorRate = 200.0;
         }},
    };
    for (const Case& c : cases) {
        sim::SimulationConfig config = sim_test::quickRoom();
        config.scanner.maxScans = 1;
        c.change(config);
        EXPECT_THROW(sim::Recording{config}, std::invalid_argument) << c.what;
    }
}

}  // namespace

TEST(Recording, RegisteredFrameStartsAtTheScannerWithTheWorldAxes) {
    sim::SimulationConfig config = sim_test::quickRoom();
    config.scanner.maxScans = 1;
    const sim::Recording recording(config);
    const sim::GroundTruth& truth = recording.truth();
    EXPECT_TRUE(truth.registeredFrame().rotation.isApprox(Eigen::Quaterniond::Identity()));
    EXPECT_LT(truth.registeredDevicePose(Device::Quibo, truth.startTime()).translation.norm(), 1e-12);
    const Trajectory registered = truth.registeredScannerTrajectory();
    for (const TrajectoryNode& node : truth.trajectoryData().nodes) {
        const long long t = TimeConversion::convertToIntegerTime(node.time);
        const TrafoT<double> expected = truth.registeredDevicePose(Device::Quibo, t);
        const TrafoT<double> sampled = registered.sample(node.time);
        // The samples are taken at the node times themselves, hence a much tighter bound than the
        // one used between nodes.
        EXPECT_LT((sampled.translation - expected.translation).norm(), 1e-9);
        EXPECT_LT(sampled.rotation.angularDistance(expected.rotation), 1e-9);
    }
    // The scan's ray origins are the registered scanner positions at the pixels' times.
    const sim::SimulatedScan& scan = recording.scan(0);
    const double zero = 0.0;
    long long t = 0;
    ASSERT_TRUE(scan.getPixelTime(5, 7, &t));
    // Passing a distance of zero in place of the measured one puts the point at the start of its
    // ray, which is where the scanner was at that pixel's time.
    const ScanPointRecord origin = scan.getRayPoint(5, 7, &zero);
    const Eigen::Vector3d o(origin.position.x, origin.position.y, origin.position.z);
    EXPECT_LT((o - truth.registeredDevicePose(Device::Quibo, t).translation).norm(), 1e-5);
}
