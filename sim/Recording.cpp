/*
 * Runs a whole simulated measurement drive and keeps its results: the sensor records, a series of
 * scans, and the ground truth. The constructor does all the simulating, in an order where each
 * step feeds the next: sensor records first, then the scanner's true poses, then the scans, which
 * take their share of the records, and the ground truth last. The observation functions work on
 * these stored results afterwards, picking out the points that hit one target and using the true
 * poses to bring them into a common device frame.
 */
#include "sim/Recording.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "Noise.h"
#include "sim/SensorSimulation.h"

namespace sim {

namespace {

// The records of every sensor of one kind whose times lie in [start, end].
template <class X>
SensorData::SensorMap<X> recordsWithin(const SensorData::SensorMap<X>& all, long long start, long long end) {
    // Both ends are included. A sensor without records in the window still gets an entry, with an
    // empty map, because result[name] creates it.
    SensorData::SensorMap<X> result;
    for (const auto& [name, records] : all) {
        SensorData::TimeMap<X>& out = result[name];
        out.insert(records.lower_bound(start), records.upper_bound(end));
    }
    return result;
}

// Pose of the device on the platform. The scanner uses its true mounting, since this describes
// what really happens in the simulated world.
TrafoT<double> mountingOf(Device device, const RigConfig& rig) {
    switch (device) {
        case Device::Hokuyo:
            return rig.lineLidarTrafo;
        case Device::Quibo:
            return rig.trueScannerTrafo();
        default:
            throw std::invalid_argument("gravity is measured by Device::Hokuyo and Device::Quibo only");
    }
}

// Pads the index to three digits, so names sort in scan order up to 999: index 7 with prefix
// "Scan" gives "Scan 007". The buffer holds any int.
std::string scanName(const std::string& prefix, int index) {
    char number[16];
    std::snprintf(number, sizeof number, "%03d", index);
    return prefix + " " + number;
}

}  // namespace

Recording::Recording(const SimulationConfig& config)
    : config_(config), scene_(std::make_shared<const Scene>(config.scene)), motion_(config.motion),
      clock_(config.startTime) {
    if (!std::isfinite(config_.startTime)) throw std::invalid_argument("the start time must be finite");
    // Called only for its exception, so that an unsupported device fails here and not in the
    // middle of the scans.
    for (const Device device : config_.gravity.devices) mountingOf(device, config_.rig);
    if (!(config_.gravity.noise >= 0.0)) throw std::invalid_argument("the gravity noise must not be negative");
    const ScannerGeometry probe(config_.scanner, clock_.startTicks());  // validates the scanner

    auto all = std::make_shared<SensorData>();
    all->imuSensors[kImuSensorName] = simulateImu(motion_, config_.rig, config_.imu, clock_, config_.seed);
    LineLidarRecording lidar =
        simulateLineLidar(*scene_, motion_, config_.rig, config_.lineLidar, clock_, config_.seed);
    all->rangefinderSensors[kLineLidarSensorName] = std::move(lidar.sweeps);
    beamSurfaces_ = std::move(lidar.beamSurfaces);
    all->scanningStatusSensors[kScanningStatusSensorName] =
        simulateScanningStatus(motion_, config_.statusInterval, clock_);
    auto poses = simulateAbsolutePoses(motion_, config_.absolutePoses, clock_, config_.seed);
    // Without poses the sensor is left out entirely instead of being listed with no records.
    if (!poses.empty()) all->absolutePose2DSensors[kAbsolutePoseSensorName] = std::move(poses);
    sensorData_ = all;

    // Scanner poses in the registered frame (the world shifted so that the scanner starts at
    // the origin), as the ground truth states them.
    {
        // The function owns copies of all it needs and does not refer to this Recording, so the
        // scans that receive it do not depend on this object's address or lifetime. The shared
        // pointer keeps copies of the function from duplicating the motion.
        const auto motion = std::make_shared<const PlatformMotion>(motion_);
        const Clock clock = clock_;
        const TrafoT<double> mounting = config_.rig.trueScannerTrafo();
        // A pure shift: the registered frame keeps the world's axes, so the scanner's initial
        // rotation remains visible in its poses.
        const TrafoT<double> registered(-(motion->pose(clock.relative(clock.startTicks())) * mounting).translation,
                                        Eigen::Quaterniond::Identity(), true);
        scannerRayPose_ = [motion, clock, mounting, registered](long long time) {
            return registered * (motion->pose(clock.relative(time)) * mounting);
        };
    }
    const AnchorSections stops = stopsAsAnchorSections(motion_, clock_);
    // Only scans that fit completely into the motion are made: 63 s with scans of 10 s give 6. The
    // small addend keeps a quotient that rounding left just below a whole number, such as
    // 7.9999999999 for 8, from losing a scan.
    int scanCount = static_cast<int>(std::floor(motion_.duration() / probe.scanDuration() + 1e-9));
    // A negative maxScans means no limit; 0 gives a recording without scans.
    if (config_.scanner.maxScans >= 0) scanCount = std::min(scanCount, config_.scanner.maxScans);
    for (int index = 0; index < scanCount; ++index) scans_.push_back(simulateScan(index, *all, stops));

    truth_ = std::make_unique<GroundTruth>(motion_, config_.rig, clock_, *scene_, config_.truthNodeInterval);
}

// Scans follow each other without a gap: with scans of 10 s, the one with index 3 starts 30 s into
// the motion. Everything a scan needs is put into its setup before it is constructed.
std::unique_ptr<SimulatedScan> Recording::simulateScan(int index, const SensorData& all,
                                                       const AnchorSections& stops) const {
    const ScannerConfig& sc = config_.scanner;
    const double scanDuration = sc.profilesPerScan / sc.mirrorRate;
    ScannerConfig scanConfig = sc;
    scanConfig.startHeadAngle += index * sc.headAngleOffsetPerScan;  // exact for an offset of 0
    const ScannerGeometry geometry(scanConfig, clock_.ticks(index * scanDuration));

    SimulatedScan::Pixels pixels =
        simulateScanPixels(*scene_, motion_, config_.rig, geometry, clock_, config_.seed, index);

    SimulatedScan::Setup setup;
    setup.name = scanName(sc.namePrefix, index);
    setup.index = index;
    const TimeWindow span(geometry.scanStart(), geometry.scanEnd());
    setup.stationary = stops.isInAnchorSection(span);
    setup.anchorSections = stops;
    // The scan gets only the records of its own time span. Absolute poses are not among them; they
    // stay in the data of the whole recording.
    auto own = std::make_shared<SensorData>();
    own->imuSensors = recordsWithin(all.imuSensors, span.start, span.end);
    own->rangefinderSensors = recordsWithin(all.rangefinderSensors, span.start, span.end);
    own->scanningStatusSensors = recordsWithin(all.scanningStatusSensors, span.start, span.end);
    setup.sensorData = own;
    setup.scene = scene_;
    setup.rayPose = scannerRayPose_;

    const Noise gravityNoise(config_.seed, NoiseStream::Gravity, static_cast<std::uint64_t>(index));
    // Counts on over stops and devices, so that no two measurements of a scan use the same noise
    // index.
    std::uint64_t measurement = 0;
    for (const TimeWindow& stop : stops) {
        // One measurement per device for each stop that overlaps the scan, taken at the middle of
        // the overlap. A scan from 5 to 10 s and a stop from 0 to 6 s share 5 to 6 s, which gives
        // a measurement at 5.5 s. Intervals that merely touch are skipped.
        const long long from = std::max(stop.start, span.start);
        const long long to = std::min(stop.end, span.end);
        if (from >= to) continue;
        const long long t = from + (to - from) / 2;
        const TrafoT<double> platform = motion_.pose(clock_.relative(t));
        for (const Device device : config_.gravity.devices) {
            const TrafoT<double> devicePose = platform * mountingOf(device, config_.rig);
            // The world's upward direction seen from the device, hence the conjugate of its
            // rotation. A level device gives (0, 0, 1).
            Eigen::Vector3d up = devicePose.rotation.conjugate() * Eigen::Vector3d::UnitZ();
            if (config_.gravity.noise > 0.0) {
                const Eigen::Vector3d w(gravityNoise.gaussian(measurement, 0), gravityNoise.gaussian(measurement, 1),
                                        gravityNoise.gaussian(measurement, 2));
                // The noise is a small random rotation, in radians about each axis, so it tilts
                // the direction without changing its length. A zero rotation has no axis and is
                // skipped.
                const Eigen::Vector3d tilt = config_.gravity.noise * w;
                if (tilt.norm() > 0.0) up = Eigen::AngleAxisd(tilt.norm(), tilt.normalized()) * up;
            }
            ++measurement;
            setup.gravity[device][t] = up.normalized();
        }
    }
    return std::make_unique<SimulatedScan>(geometry, std::move(pixels), std::move(setup));
}

const SimulatedScan& Recording::scan(std::size_t index) const {
    if (index >= scans_.size()) throw std::out_of_range("no scan with this index");
    return *scans_[index];
}

SimulatedScan& Recording::scan(std::size_t index) {
    if (index >= scans_.size()) throw std::out_of_range("no scan with this index");
    return *scans_[index];
}

// The pointers do not own the scans and are valid only as long as this Recording holds them.
std::vector<const IMobileScanData*> Recording::scanPointers() const {
    std::vector<const IMobileScanData*> pointers;
    for (const auto& scan : scans_) pointers.push_back(scan.get());
    return pointers;
}

// Both observation functions call this first, so a target of another kind throws before any points
// are gathered.
TargetType Recording::targetTypeOf(int targetId) const {
    const Surface& surface = scene_->surface(targetId);
    if (surface.kind == SurfaceKind::Plane) return TargetType::Plane;
    if (surface.kind == SurfaceKind::Sphere) return TargetType::Sphere;
    throw std::invalid_argument("observations are made of plane and sphere targets only");
}

// Makes one observation for each column that sees the target with at least minPoints pixels. A
// column is measured over a span of time while the platform may move, so each point goes to the
// world with the pose at its own pixel time and back to the device with the pose at the
// observation's time. All points of an observation then share one device frame.
std::vector<TargetObservation> Recording::scannerObservations(std::size_t scanIndex, int targetId,
                                                              std::size_t minPoints) const {
    const TargetType type = targetTypeOf(targetId);
    const SimulatedScan& s = scan(scanIndex);
    const ScannerGeometry& geometry = s.geometry();
    std::vector<TargetObservation> observations;
    for (int column = 0; column < geometry.columns(); ++column) {
        // The column's rows in time order: upwards in a front column, downwards in a back one.
        std::vector<int> rows;
        const bool front = column < geometry.profiles();
        for (int k = 0; k < geometry.rows(); ++k) {
            const int row = front ? geometry.rows() - 1 - k : k;
            if (s.surfaceAt(row, column) == targetId) rows.push_back(row);
        }
        // The test for empty matters when minPoints is 0, as the middle row is read below.
        if (rows.empty() || rows.size() < minPoints) continue;
        TargetObservation observation;
        observation.device = Device::Quibo;
        // The middle one of the hits in time order, so with 5 rows the third. This keeps the
        // corrections for motion small on both sides.
        observation.time = geometry.pixelTime(rows[rows.size() / 2], column);
        observation.targetType = type;
        observation.targetId = targetId;
        const TrafoT<double> toDevice = truth_->devicePose(Device::Quibo, observation.time).inverse();
        for (const int row : rows) {
            const ScanPointRecord record = s.getLocalPoint(row, column);
            const Eigen::Vector3d local(record.position.x, record.position.y, record.position.z);
            const Eigen::Vector3d world = truth_->devicePose(Device::Quibo, geometry.pixelTime(row, column)) * local;
            observation.points.push_back(toDevice * world);
        }
        observations.push_back(std::move(observation));
    }
    return observations;
}

// The counterpart for the line lidar, with one observation per sweep. Its reference time is the
// stamp of the sweep, not the middle of the hits.
std::vector<TargetObservation> Recording::lineLidarObservations(int targetId, std::size_t minPoints) const {
    const TargetType type = targetTypeOf(targetId);
    std::vector<TargetObservation> observations;
    const auto& sweeps = sensorData_->rangefinderSensors.at(kLineLidarSensorName);
    for (const auto& [stamp, record] : sweeps) {
        // Runs parallel to the sweep's points: entry i names the surface that beam i hit. Both
        // maps must therefore have the same stamps and the same beam order.
        const std::vector<int>& surfaces = beamSurfaces_.at(stamp);
        const auto& points = record->getRanges();
        std::size_t hits = 0;
        for (const int id : surfaces) hits += (id == targetId) ? 1 : 0;
        if (hits == 0 || hits < minPoints) continue;
        TargetObservation observation;
        observation.device = Device::Hokuyo;
        observation.time = stamp;
        observation.targetType = type;
        observation.targetId = targetId;
        const TrafoT<double> toDevice = truth_->devicePose(Device::Hokuyo, stamp).inverse();
        for (std::size_t i = 0; i < points.size(); ++i) {
            if (surfaces[i] != targetId) continue;
            const Eigen::Vector3d local(points[i].position.x, points[i].position.y, points[i].position.z);
            // A point's time is an offset from the stamp, so each beam gets the device pose of its
            // own moment.
            const long long beam = stamp + TimeConversion::convertToIntegerTime(static_cast<double>(points[i].time));
            observation.points.push_back(toDevice * (truth_->devicePose(Device::Hokuyo, beam) * local));
        }
        observations.push_back(std::move(observation));
    }
    return observations;
}

}  // namespace sim
