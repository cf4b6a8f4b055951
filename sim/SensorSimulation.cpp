/*
 * Turns a scene, a platform motion and sensor settings into the records that the sensors would
 * deliver. A nominal sample time is first rounded to clock ticks, and the motion is then evaluated
 * at the time read back from those ticks, so the simulated truth belongs to the stamp stored with
 * it. Noise is asked for by sample or pixel index instead of being drawn in sequence, so the
 * parallel loops need no fixed order. The LIDAR and scanner functions cast one ray per beam or
 * pixel at that beam's own time and let platform parts hide the scene.
 */
#include "sim/SensorSimulation.h"

#include <cmath>
#include <limits>
#include <stdexcept>

#include <tbb/blocked_range.h>

#include "Noise.h"
#include "ambula/foundation/ParallelFor.h"

namespace sim {

namespace {

constexpr double kTwoPi = 6.283185307179586;

mapping::Vector3<double> toMapping(const Eigen::Vector3d& v) { return {v.x(), v.y(), v.z()}; }

void validate(const ImuConfig& c) {
    // Written as a negated comparison so that NaN, which fails every ordering test, is rejected
    // too; isfinite then rejects infinity.
    if (!(c.rate > 0.0) || !std::isfinite(c.rate)) throw std::invalid_argument("the IMU rate must be positive");
    if (!(c.gyroNoise >= 0.0) || !(c.accelerometerNoise >= 0.0))
        throw std::invalid_argument("IMU noise must not be negative");
    if (!c.gyroBias.allFinite() || !c.accelerometerBias.allFinite() || !std::isfinite(c.gravity))
        throw std::invalid_argument("IMU biases and gravity must be finite");
}

void validate(const LineLidarConfig& c) {
    if (!(c.rate > 0.0) || !std::isfinite(c.rate)) throw std::invalid_argument("the line-LIDAR rate must be positive");
    // The beam spacing is divided by beams - 1, so a single beam would divide by zero.
    if (c.beams < 2) throw std::invalid_argument("the line LIDAR needs at least 2 beams");
    // The full circle is excluded because the first and last beams lie on the edges of the field
    // and would then point the same way.
    if (!(c.fieldOfView > 0.0 && c.fieldOfView < kTwoPi))
        throw std::invalid_argument("the line LIDAR's field of view must lie in (0, 2 pi)");
    if (!(c.minRange >= 0.0 && c.minRange < c.maxRange))
        throw std::invalid_argument("line-LIDAR ranges must satisfy 0 <= minRange < maxRange");
    if (!(c.rangeNoise >= 0.0)) throw std::invalid_argument("the line LIDAR's range noise must not be negative");
    if (!(c.rangeScale > 0.0) || !std::isfinite(c.rangeScale))
        throw std::invalid_argument("the line LIDAR's range scale must be positive and finite");
    if (!std::isfinite(c.rangeOffset)) throw std::invalid_argument("the line LIDAR's range offset must be finite");
    if (!std::isfinite(c.blindStart) || !(c.blindLength >= 0.0))
        throw std::invalid_argument("the line LIDAR's blind stretch must be finite and not negative");
}

}  // namespace

// Reduces the full motion to planar poses: x, y and yaw with noise, height set to 0 and tilt
// dropped. Noise channels 0 and 1 belong to the position, channel 2 to the heading.
SensorData::TimeMap<mapping::AbsolutePose2DData> simulateAbsolutePoses(const PlatformMotion& motion,
                                                                       const AbsolutePoseConfig& config,
                                                                       const Clock& clock, std::uint64_t seed) {
    if (!(config.rate >= 0.0) || !std::isfinite(config.rate) || !(config.positionNoise >= 0.0) ||
        !(config.headingNoise >= 0.0))
        throw std::invalid_argument("absolute poses need a finite rate and noise that is not negative");
    SensorData::TimeMap<mapping::AbsolutePose2DData> poses;
    // A rate of 0 switches the sensor off. The return has to come before the loop, which divides
    // by the rate.
    if (config.rate == 0.0) return poses;
    const Noise noise(seed, NoiseStream::AbsolutePose);
    // Samples lie at both ends of the motion, hence the + 1. The 1e-9 keeps a product that rounds
    // to just below a whole number from losing the last sample: 10 s at 2 per second gives
    // floor(20.000000001) + 1 = 21.
    const long long count = static_cast<long long>(std::floor(motion.duration() * config.rate + 1e-9)) + 1;
    for (long long k = 0; k < count; ++k) {
        const double seconds = static_cast<double>(k) / config.rate;
        const long long ticks = clock.ticks(seconds);
        const TrafoT<double> pose = motion.pose(clock.relative(ticks));
        // Yaw is the direction of the platform's turned x axis seen from above, so roll and pitch
        // do not have to be separated out first.
        const Eigen::Vector3d heading = TrafoT<double>::rotate(pose.rotation, Eigen::Vector3d::UnitX());
        const auto index = static_cast<std::uint64_t>(k);
        const double yaw = std::atan2(heading.y(), heading.x()) + config.headingNoise * noise.gaussian(index, 2);
        // The rotation is a quaternion about the vertical with its scalar part last; a yaw of pi /
        // 2 gives (0, 0, 0.7071, 0.7071).
        const mapping::Rigid3<double> measured(
            {pose.translation.x() + config.positionNoise * noise.gaussian(index, 0),
             pose.translation.y() + config.positionNoise * noise.gaussian(index, 1), 0.0},
            {0.0, 0.0, std::sin(0.5 * yaw), std::cos(0.5 * yaw)});
        poses[ticks] = std::make_shared<const mapping::AbsolutePose2DData>(
            mapping::Time(TimeConversion::convertToSeconds(ticks)), measured, mapping::AbsolutePose2DData::Vectors{},
            mapping::AbsolutePose2DData::Vectors{});
    }
    return poses;
}

// Both ends are converted from seconds on the motion's time axis, the end as start plus length, so
// the sections can be compared directly with record stamps.
AnchorSections stopsAsAnchorSections(const PlatformMotion& motion, const Clock& clock) {
    AnchorSections sections;
    for (const Stop& stop : motion.stops())
        sections.insertSection(TimeWindow(clock.ticks(stop.start), clock.ticks(stop.start + stop.length)));
    return sections;
}

// Spreads the beams evenly with the outer two on the edges of the field. A field of 3 rad with 4
// beams gives -1.5, -0.5, 0.5 and 1.5. The product with the field is formed first, so the division
// is not an integer one. Needs at least 2 beams.
double lineLidarBeamAngle(const LineLidarConfig& config, int beam) {
    return -0.5 * config.fieldOfView + config.fieldOfView * beam / (config.beams - 1);
}

SensorData::TimeMap<mapping::ImuData> simulateImu(const PlatformMotion& motion, const RigConfig& rig,
                                                  const ImuConfig& config, const Clock& clock, std::uint64_t seed) {
    validate(config);
    const Noise gyroNoise(seed, NoiseStream::Gyro);
    const Noise accelerometerNoise(seed, NoiseStream::Accelerometer);
    SensorData::TimeMap<mapping::ImuData> samples;
    const long long count = static_cast<long long>(std::floor(motion.duration() * config.rate + 1e-9)) + 1;
    for (long long k = 0; k < count; ++k) {
        const long long ticks = clock.ticks(static_cast<double>(k) / config.rate);
        // The IMU shares the line LIDAR's mounting, so changing that transform moves both sensors.
        const Kinematics imu = motion.deviceKinematics(clock.relative(ticks), rig.lineLidarTrafo);
        // For a unit quaternion the conjugate is the inverse; it turns world vectors into the
        // IMU's axes.
        const Eigen::Quaterniond toImu = imu.pose.rotation.conjugate();
        Eigen::Vector3d rate = toImu * imu.angularVelocity + config.gyroBias;
        // An accelerometer measures acceleration minus the pull of gravity, so gravity is added
        // along world z before turning into the sensor frame. Level and at rest it reads (0, 0,
        // gravity) plus the bias.
        Eigen::Vector3d force =
            toImu * (imu.acceleration + Eigen::Vector3d(0.0, 0.0, config.gravity)) + config.accelerometerBias;
        const std::uint64_t index = static_cast<std::uint64_t>(k);
        for (int axis = 0; axis < 3; ++axis) {
            rate[axis] += config.gyroNoise * gyroNoise.gaussian(index, static_cast<std::uint64_t>(axis));
            force[axis] +=
                config.accelerometerNoise * accelerometerNoise.gaussian(index, static_cast<std::uint64_t>(axis));
        }
        samples.emplace(ticks,
                        std::make_shared<const mapping::ImuData>(mapping::Time(TimeConversion::convertToSeconds(ticks)),
                                                                 toMapping(force), toMapping(rate)));
    }
    return samples;
}

// Works in three steps: beam offsets and directions common to all sweeps are computed once, the
// sweeps are cast in parallel into numbered slots, and one thread then files the slots by stamp.
// Beams are kept even without a return, so point i of a sweep and entry i of its surfaces belong
// to beam i.
LineLidarRecording simulateLineLidar(const Scene& scene, const PlatformMotion& motion, const RigConfig& rig,
                                     const LineLidarConfig& config, const Clock& clock, std::uint64_t seed) {
    validate(config);
    const Noise rangeNoise(seed, NoiseStream::LineLidarRange);
    const double period = 1.0 / config.rate;
    const double beamStep = config.fieldOfView / (config.beams - 1);
    // The sensor head turns a full circle per period, so the beams take up only the field's share
    // of it. At 10 sweeps per second with 5 beams over pi, beams are 0.0125 s apart and the last
    // comes 0.05 s after the first.
    const double beamTime = beamStep / kTwoPi * period;
    const double lastBeam = (config.beams - 1) * beamTime;
    // Counts only sweeps whose last beam still falls within the motion. With the last beam at 0.05
    // s, a 1 s motion at 10 per second gives floor(9.5) + 1 = 10 sweeps, the last ending at 0.95
    // s.
    const long long sweeps =
        static_cast<long long>(std::floor((motion.duration() - lastBeam) * config.rate + 1e-9)) + 1;
    // A motion shorter than one sweep gives a count of zero or less, which must not reach the
    // vector sizes below.
    if (sweeps <= 0) return {};

    // The sensor in the scanner frame, for the platform parts.
    const TrafoT<double> lidarInScanner = rig.trueScannerTrafo().inverse() * rig.lineLidarTrafo;
    const std::size_t beams = static_cast<std::size_t>(config.beams);
    std::vector<float> offsets(beams);
    std::vector<Eigen::Vector3d> directions(beams);
    for (std::size_t i = 0; i < beams; ++i) {
        // Offsets count back from the last beam, whose offset is 0, because a sweep is stamped
        // with the time of its last beam.
        offsets[i] = static_cast<float>(-static_cast<double>(beams - 1 - i) * beamTime);
        const double angle = lineLidarBeamAngle(config, static_cast<int>(i));
        directions[i] = Eigen::Vector3d(std::cos(angle), std::sin(angle), 0.0);
    }

    // Each sweep writes only its own slot, so the threads need no lock; the maps of the result
    // could not be filled concurrently.
    std::vector<std::shared_ptr<const mapping::RangefinderData>> records(static_cast<std::size_t>(sweeps));
    std::vector<std::vector<int>> surfaces(static_cast<std::size_t>(sweeps));
    std::vector<long long> stamps(static_cast<std::size_t>(sweeps));
    const float nan = std::numeric_limits<float>::quiet_NaN();
    Ux::Ambula::parallelFor(tbb::blocked_range<long long>(0, sweeps), [&](const tbb::blocked_range<long long>& range) {
        for (long long j = range.begin(); j < range.end(); ++j) {
            const long long stamp = clock.ticks(static_cast<double>(j) * period + lastBeam);
            std::vector<mapping::TimedRangefinderPoint> points(beams);
            std::vector<int> hits(beams, -1);
            for (std::size_t i = 0; i < beams; ++i) {
                // The beam's time as a reader reconstructs it from the stamp and the offset.
                const long long ticks = stamp + TimeConversion::convertToIntegerTime(static_cast<double>(offsets[i]));
                const double seconds = clock.relative(ticks);
                // The pose is taken anew for each beam, so a sweep recorded while moving carries
                // the distortion of that motion.
                const TrafoT<double> sensor = motion.pose(seconds) * rig.lineLidarTrafo;
                const Eigen::Vector3d worldDirection = TrafoT<double>::rotate(sensor.rotation, directions[i]);
                RayHit hit = scene.castRay(sensor.translation, worldDirection, seconds, config.maxRange);
                if (scene.hasPlatformParts()) {
                    // Platform parts move with the platform, so this ray is cast in the scanner
                    // frame and needs neither pose nor time.
                    const RayHit part = scene.castRayAtPlatform(
                        lidarInScanner.translation, TrafoT<double>::rotate(lidarInScanner.rotation, directions[i]),
                        config.maxRange);
                    if (part.distance < hit.distance) hit = part;
                }
                mapping::TimedRangefinderPoint& point = points[i];
                point.time = offsets[i];
                // The interval is half open: a beam exactly at blindStart + blindLength sees
                // again, and a length of 0 blinds nothing.
                const bool blind = seconds >= config.blindStart && seconds < config.blindStart + config.blindLength;
                // The minimum range is tested on the true distance, before scale, offset and
                // noise. A rejected beam keeps its time with a NaN position, and its surface stays
                // -1.
                if (blind || !hit.hit() || hit.distance < config.minRange) {
                    point.position = {nan, nan, nan};
                    continue;
                }
                // Numbers the beams through the whole recording so that no two share an index;
                // with 5 beams, beam 3 of sweep 2 gets 13.
                const std::uint64_t index = static_cast<std::uint64_t>(j) * beams + i;
                // With scale 1 and offset 0 this is exactly hit.distance + noise.
                const double range = config.rangeScale * hit.distance + config.rangeOffset +
                                     config.rangeNoise * rangeNoise.gaussian(index);
                // Points stay in the sensor frame of their own beam; undoing the motion within the
                // sweep is left to the reader.
                const Eigen::Vector3d p = range * directions[i];
                point.position = {static_cast<float>(p.x()), static_cast<float>(p.y()), static_cast<float>(p.z())};
                hits[i] = hit.surfaceId;
            }
            const std::size_t slot = static_cast<std::size_t>(j);
            stamps[slot] = stamp;
            surfaces[slot] = std::move(hits);
            const Eigen::Vector3d origin = Eigen::Vector3d::Zero();
            records[slot] = std::make_shared<const mapping::RangefinderData>(
                mapping::Time(TimeConversion::convertToSeconds(stamp)), toMapping(origin), std::move(points));
        }
    });

    LineLidarRecording recording;
    for (std::size_t j = 0; j < records.size(); ++j) {
        // Both maps use the same stamp as key, which is how a sweep is matched to the surfaces its
        // beams hit.
        recording.sweeps.emplace(stamps[j], std::move(records[j]));
        recording.beamSurfaces.emplace(stamps[j], std::move(surfaces[j]));
    }
    return recording;
}

// Casts one ray per pixel and returns four arrays of equal size, stored column by column.
SimulatedScan::Pixels simulateScanPixels(const Scene& scene, const PlatformMotion& motion, const RigConfig& rig,
                                         const ScannerGeometry& geometry, const Clock& clock, std::uint64_t seed,
                                         int scanIndex) {
    const ScannerConfig& config = geometry.config();
    const int rows = geometry.rows();
    const int columns = geometry.columns();
    const std::size_t count = static_cast<std::size_t>(rows) * static_cast<std::size_t>(columns);
    SimulatedScan::Pixels pixels;
    // These values stand for a pixel without a return, so the loop can simply skip misses and hits
    // that are too near.
    pixels.ranges.assign(count, 0.0f);
    pixels.surfaceIds.assign(count, -1);
    pixels.reflectances.assign(count, 0);
    pixels.colours.assign(count, 0);
    // The scan index goes into the noise as well, to tell scans with the same seed apart.
    const Noise noise(seed, NoiseStream::ScannerRange, static_cast<std::uint64_t>(scanIndex));
    const TrafoT<double> mounting = rig.trueScannerTrafo();

    Ux::Ambula::parallelFor(tbb::blocked_range<int>(0, columns), [&](const tbb::blocked_range<int>& range) {
        for (int column = range.begin(); column < range.end(); ++column) {
            for (int row = 0; row < rows; ++row) {
                const double seconds = clock.relative(geometry.pixelTime(row, column));
                const TrafoT<double> scanner = motion.pose(seconds) * mounting;
                const Eigen::Vector3d direction = geometry.direction(row, column);
                RayHit hit = scene.castRay(scanner.translation, TrafoT<double>::rotate(scanner.rotation, direction),
                                           seconds, config.maxRange);
                if (scene.hasPlatformParts()) {
                    // The ray already starts at the scanner's origin in the scanner's frame, so no
                    // transform is needed here.
                    const RayHit part = scene.castRayAtPlatform(Eigen::Vector3d::Zero(), direction, config.maxRange);
                    if (part.distance < hit.distance) hit = part;
                }
                if (!hit.hit() || hit.distance < config.minRange) continue;
                // Rows run fastest: with 120 rows, row 5 of column 2 is entry 245. Each column
                // fills its own entries, so parallel columns do not collide.
                const std::size_t i =
                    static_cast<std::size_t>(column) * static_cast<std::size_t>(rows) + static_cast<std::size_t>(row);
                double measured = hit.distance + config.rangeNoise * noise.gaussian(i);
                // A range of 0 means no return, so noise that would push a near hit to 0 or below
                // is dropped for that pixel.
                if (!(measured > 0.0)) measured = hit.distance;
                const Appearance& appearance = scene.surface(hit.surfaceId).appearance;
                pixels.ranges[i] = static_cast<float>(measured);
                pixels.surfaceIds[i] = hit.surfaceId;
                pixels.reflectances[i] = appearance.reflectance;
                // The top byte marks that a colour is present, which keeps black (0x01000000)
                // apart from no colour (0). Red 255, green 128, blue 0 becomes 0x01FF8000.
                if (appearance.coloured)
                    pixels.colours[i] = 0x01000000u | (std::uint32_t{appearance.colour[0]} << 16) |
                                        (std::uint32_t{appearance.colour[1]} << 8) |
                                        std::uint32_t{appearance.colour[2]};
            }
        }
    });
    return pixels;
}

SensorData::TimeMap<mapping::ScanningStatusData> simulateScanningStatus(const PlatformMotion& motion, double interval,
                                                                        const Clock& clock) {
    if (!(interval > 0.0) || !std::isfinite(interval))
        throw std::invalid_argument("the scanning-status interval must be positive");
    const AnchorSections stops = stopsAsAnchorSections(motion, clock);
    SensorData::TimeMap<mapping::ScanningStatusData> records;
    // Assignment replaces a record already stored at the same tick, so the later call wins.
    const auto add = [&](long long ticks, bool stationary, bool border) {
        records[ticks] = std::make_shared<const mapping::ScanningStatusData>(
            mapping::Time(TimeConversion::convertToSeconds(ticks)), stationary, border);
    };
    const long long count = static_cast<long long>(std::floor(motion.duration() / interval + 1e-9)) + 1;
    for (long long k = 0; k < count; ++k) {
        const long long ticks = clock.ticks(static_cast<double>(k) * interval);
        add(ticks, stops.isAnchor(ticks), false);
    }
    // Borders are added after the regular records so that they replace one on the same tick. The
    // end of a stop is recorded as not stationary, since the platform moves on from there.
    for (const TimeWindow& stop : stops) {
        add(stop.start, true, true);
        add(stop.end, false, true);
    }
    return records;
}

}  // namespace sim
