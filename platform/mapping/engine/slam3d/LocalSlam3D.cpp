/*
 * Turns IMU samples, 2D poses, standing flags and range scans into a list of posed 3D nodes. The
 * calls for IMU, 2D poses and status store and integrate their data; addScan does the estimating:
 * it predicts a pose, moves the points to the scan's stamp, matches them to a map of recent nodes
 * and appends a node. Prediction, point correction and the up prior share the gyro track and the
 * 2D poses, so data covering a scan has to be added before it. Scans belong in time order, since a
 * prediction starts from the last node and uses up queued IMU samples.
 */
#include "slam3d/LocalSlam3D.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_set>

namespace mapping::engine::slam3d {

namespace {

// A match with a smaller inlier share is a tracking loss: 250 inliers of 1000 points give 0.25 and
// fail, 300 pass.
const double kMinInlierShare = 0.3;
// Weight of the observed up direction (per radian) next to the prediction prior's.
const double kUpWeight = 30.0;
const double kNaN = std::numeric_limits<double>::quiet_NaN();

Eigen::Vector3d toEigen(const Vector3<double>& v) { return Eigen::Vector3d(v.x, v.y, v.z); }

// Rotation by |v| radians about v. Below 1e-12 the axis v / angle is undefined or badly
// conditioned, so the first-order quaternion (1, v / 2) is used, which also gives the identity for
// a zero vector.
Eigen::Quaterniond rotationVector(const Eigen::Vector3d& v) {
    const double angle = v.norm();
    if (angle < 1e-12) return Eigen::Quaterniond(1.0, 0.5 * v.x(), 0.5 * v.y(), 0.5 * v.z()).normalized();
    return Eigen::Quaterniond(Eigen::AngleAxisd(angle, v / angle));
}

// Brings an angle into (-pi, pi], so that a difference of two yaws takes the short way round.
double wrapAngle(double a) {
    const double pi = 3.14159265358979323846;
    while (a > pi) a -= 2 * pi;
    while (a <= -pi) a += 2 * pi;
    return a;
}

}  // namespace

// Packs the three floored cell indices into one integer, 21 bits each. With size 0.1 the point
// (0.25, -0.05, 0) falls in cell (2, -1, 0); the mask turns -1 into 0x1FFFFF, so negative cells
// keep keys of their own. Indices wrap, so cells 2^21 apart on an axis share a key.
long long voxelKey(const Eigen::Vector3d& p, double size) {
    const auto cell = [&](double v) { return static_cast<long long>(std::floor(v / size)) & 0x1FFFFF; };
    return (cell(p.x()) << 42) | (cell(p.y()) << 21) | cell(p.z());
}

LocalSlam3D::LocalSlam3D(const Options3D& options) : options_(options) {}

// Appends one orientation to the gyro track, using the bias known now. The first sample defines
// the identity, which is why clearing gyro_ and replaying samples_ rebuilds the whole track.
void LocalSlam3D::integrateGyro(const ImuSample& sample) {
    const Eigen::Vector3d rate = sample.rate - bias_;
    if (gyro_.empty()) {
        gyro_.emplace_back(sample.time, Eigen::Quaterniond::Identity());
    } else {
        // The mean of the two rates over the step.
        const double dt = sample.time - gyro_.back().first;
        // Rates are measured in the body frame, so the step multiplies on the right. Normalising
        // keeps rounding errors from building up over many samples.
        const Eigen::Quaterniond q = (gyro_.back().second * rotationVector(0.5 * (gyroRate_ + rate) * dt)).normalized();
        gyro_.emplace_back(sample.time, q);
    }
    // Kept for the mean of the next step and for carrying the track past its last sample.
    gyroRate_ = rate;
}

void LocalSlam3D::addImu(const ImuData& data) {
    const double t = data.getTimeStamp().get();
    // Only strictly later samples enter the track, which keeps times increasing and the
    // interpolation in gyroOrientation free of a zero divisor. A late or repeated sample still
    // goes to the gravity queue below.
    if (samples_.empty() || t > samples_.back().time) {
        samples_.push_back({t, toEigen(data.getLinearAcceleration()), toEigen(data.getAngularVelocity())});
        integrateGyro(samples_.back());
    }
    pendingImu_.push_back(data);
}

void LocalSlam3D::addPose2D(const AbsolutePose2DData& data) {
    const Rigid3<double>& p = data.getPose();
    const auto& q = p.rotation;
    const double yaw = std::atan2(2.0 * (q.w * q.z + q.x * q.y), 1.0 - 2.0 * (q.y * q.y + q.z * q.z));
    poses2d_[data.getTimeStamp().get()] = Pose2D{p.translation.x, p.translation.y, p.translation.z, yaw};
}

void LocalSlam3D::addStatus(const ScanningStatusData& data) {
    const double time = data.getTimeStamp().get();
    const bool standing = data.getStationary();
    const bool hadStatus = !status_.empty();
    // Read before the map is written, or the new record would be its own predecessor. With no
    // record yet, the opposite state is assumed, so the first one is logged as a change.
    const bool previous = hadStatus ? status_.rbegin()->second : !standing;
    status_[time] = standing;
    if (standing != previous) statusChanges_[time] = standing;
    // The samples up to the record belong to its window. While the platform stands the gyro
    // measures only its bias; a window counts when the one before it stood too, so that the
    // first window of a run (always marked standing) and a window that ends a move stay out.
    const bool biasWindow = standing && hadStatus && previous;
    const long countBefore = biasCount_;
    // Each sample is passed once, counted or not. With records standing at 0, 10 and 20, moving at
    // 30 and standing at 40 and 50, the samples in (0, 20] and (40, 50] are averaged.
    for (; biasFrom_ < samples_.size() && samples_[biasFrom_].time <= time; ++biasFrom_) {
        if (!biasWindow) continue;
        biasSum_ += samples_[biasFrom_].rate;
        ++biasCount_;
    }
    if (biasCount_ != countBefore) {
        // The sum holds raw rates, so the new mean replaces the old bias rather than adding to it.
        // Earlier orientations were integrated with the old value, hence the full replay.
        bias_ = biasSum_ / static_cast<double>(biasCount_);
        gyro_.clear();
        for (const ImuSample& sample : samples_) integrateGyro(sample);
    }
}

DirectionPrior LocalSlam3D::observedUp(double time) const {
    DirectionPrior up;
    // Velocities from the 2D poses over h, so the span ends h / 2 before the time.
    const double h = 0.5;
    // For time 10 and a time constant of 1, b is 9.75 and a is 7.75; the velocity at b then uses
    // the poses at 9.5 and 10, none later than the stamp.
    const double b = time - 0.5 * h;
    const double a = b - 2.0 * options_.imuGravityTimeConstant;
    if (samples_.size() < 2 || samples_.front().time > a || samples_.back().time < b) return up;
    const Eigen::Quaterniond toStamp = gyroOrientation(time).conjugate();
    const auto first =
        std::lower_bound(samples_.begin(), samples_.end(), a, [](const ImuSample& s, double t) { return s.time < t; });
    Eigen::Vector3d sum = Eigen::Vector3d::Zero();
    for (auto it = first; it + 1 != samples_.end() && it->time < b; ++it) {
        // Each sample's force holds until the next sample, and the last step is cut at b.
        const double dt = std::min((it + 1)->time, b) - it->time;
        sum += (toStamp * gyroOrientation(it->time)) * it->acceleration * dt;
    }
    Eigen::Vector2d velocityChange = Eigen::Vector2d::Zero();
    if (!poses2d_.empty()) {
        const auto velocity = [&](double t) -> Eigen::Vector2d {
            const Pose2D p = pose2DAt(t + 0.5 * h), q = pose2DAt(t - 0.5 * h);
            return Eigen::Vector2d(p.x - q.x, p.y - q.y) / h;
        };
        // Over the span the samples cover: from the first sample in it to b.
        velocityChange = velocity(b) - velocity(first->time);
    }
    // The summed force has the same length in either frame, so removing the horizontal velocity
    // change leaves the vertical part. A sum of 19.6 with a change of 5 gives sqrt(384.16 - 25),
    // about 18.95. The negated test below also turns away NaN.
    const double vertical = sum.squaredNorm() - velocityChange.squaredNorm();
    if (!(vertical > 0.0)) return up;
    up.body = sum.normalized();
    up.world = Eigen::Vector3d(velocityChange.x(), velocityChange.y(), std::sqrt(vertical)).normalized();
    up.weight = kUpWeight;
    return up;
}

// Interpolates linearly between the neighbouring poses and holds the first or last one outside
// their range; with no poses it returns zeros.
Pose2D LocalSlam3D::pose2DAt(double time) const {
    if (poses2d_.empty()) return {};
    const auto after = poses2d_.lower_bound(time);
    if (after == poses2d_.begin()) return after->second;
    if (after == poses2d_.end()) return poses2d_.rbegin()->second;
    const auto before = std::prev(after);
    const double span = after->first - before->first;
    const double f = span > 0.0 ? (time - before->first) / span : 0.0;
    const Pose2D& a = before->second;
    const Pose2D& b = after->second;
    // The wrapped difference turns the short way: from 3.1 to -3.1 it is about 0.083, not -6.2, so
    // halfway is about 3.14. The resulting yaw itself may lie slightly outside (-pi, pi].
    return {a.x + f * (b.x - a.x), a.y + f * (b.y - a.y), a.z + f * (b.z - a.z), a.yaw + f * wrapAngle(b.yaw - a.yaw)};
}

// Times before the first sample get the first orientation, times between samples a slerp.
Eigen::Quaterniond LocalSlam3D::gyroOrientation(double time) const {
    if (gyro_.empty()) return Eigen::Quaterniond::Identity();
    const auto after =
        std::lower_bound(gyro_.begin(), gyro_.end(), time, [](const auto& s, double t) { return s.first < t; });
    if (after == gyro_.begin()) return after->second;
    if (after == gyro_.end()) {
        // Beyond the last sample: carry on with the last rate.
        return (gyro_.back().second * rotationVector(gyroRate_ * (time - gyro_.back().first))).normalized();
    }
    const auto& b = *after;
    const auto& a = *(after - 1);
    const double f = (time - a.first) / (b.first - a.first);
    return a.second.slerp(f, b.second);
}

// Advances the gravity estimate to the stamp, consuming queued samples, then composes the pose
// from a planar part and a tilt.
Pose3 LocalSlam3D::predict(double stamp) {
    // Gravity: each sample up to the stamp, the estimate turned with the body in between.
    while (!pendingImu_.empty() && pendingImu_.front().getTimeStamp().get() <= stamp) {
        const ImuData& s = pendingImu_.front();
        const double t = s.getTimeStamp().get();
        const Eigen::Vector3d a = toEigen(s.getLinearAcceleration());
        if (!gravityKnown_) {
            gravity_ = a;
            gravityKnown_ = true;
        } else {
            // A sample older than the estimate gets dt 0, so e is 1 and it leaves the estimate
            // unchanged. When dt equals the time constant, e is about 0.37 and the new sample
            // counts for 63 %.
            const double dt = std::max(0.0, t - gravityTime_);
            // Gravity is held in body axes, so when the body turns one way the vector turns the
            // other, hence the conjugate.
            gravity_ = rotationVector((toEigen(s.getAngularVelocity()) - bias_) * dt).conjugate() * gravity_;
            const double e = std::exp(-dt / options_.imuGravityTimeConstant);
            gravity_ = (1.0 - e) * a + e * gravity_;
        }
        gravityTime_ = t;
        pendingImu_.pop_front();
    }
    // Without any 2D poses, x, y and yaw stay at the last node's.
    const Pose2D planar = poses2d_.empty() && !nodes_.empty()
                              ? Pose2D{nodes_.back().pose.translation.x(), nodes_.back().pose.translation.y(), 0.0,
                                       yawOf(nodes_.back().pose.rotation)}
                              : pose2DAt(stamp);
    // Roll and pitch: the last node's carried on by the gyro; for the first node, gravity's.
    Eigen::Quaterniond tilt =
        gravityKnown_ && gravity_.norm() > 0.0 ? tiltFromUp(gravity_.normalized()) : Eigen::Quaterniond::Identity();
    if (!nodes_.empty() && hasGyro()) {
        const Node3& last = nodes_.back();
        const Eigen::Quaterniond carried =
            last.pose.rotation * (gyroOrientation(last.time).conjugate() * gyroOrientation(stamp));
        // Only the up direction of the carried orientation is passed on, so the gyro's yaw does
        // not compete with the planar yaw applied below.
        tilt = tiltFromUp(carried.conjugate() * Eigen::Vector3d::UnitZ());
    }
    const double z = nodes_.empty() ? planar.z : nodes_.back().pose.translation.z();
    return {Eigen::Vector3d(planar.x, planar.y, z),
            Eigen::Quaterniond(Eigen::AngleAxisd(planar.yaw, Eigen::Vector3d::UnitZ())) * tilt};
}

std::vector<SurfacePoint> LocalSlam3D::preparePoints(const RangefinderData& data, const Pose3& prediction) const {
    const double stamp = data.getTimeStamp().get();
    const Eigen::Vector3d origin = toEigen(data.getOrigin());
    const Eigen::Quaterniond atStamp = gyroOrientation(stamp);
    const Pose2D planarAtStamp = pose2DAt(stamp);
    const Eigen::Quaterniond toBody = prediction.rotation.conjugate();
    std::vector<SurfacePoint> points;
    std::unordered_set<long long> voxels;
    for (const TimedRangefinderPoint& p : data.getRanges()) {
        if (p.vectors.size() < 2) continue;
        const Eigen::Vector3d position(p.position.x, p.position.y, p.position.z);
        // Range is measured from the scanner's origin, not from the body's.
        const double range = (position - origin).norm();
        if (range < options_.minRange || range > options_.maxRange) continue;
        const Eigen::Vector3d o0(p.vectors[0].x, p.vectors[0].y, p.vectors[0].z);
        const Eigen::Vector3d o1(p.vectors[1].x, p.vectors[1].y, p.vectors[1].z);
        Eigen::Vector3d normal = o0.cross(o1);
        // Parallel or zero offsets span no plane and give no normal; NaN is dropped here as well.
        if (!(normal.norm() > 0.0)) continue;
        normal.normalize();
        // From the point's own time to the stamp.
        const double t = stamp + static_cast<double>(p.time);
        // Takes body axes at the point's time to body axes at the stamp; the track's arbitrary
        // starting orientation cancels out.
        const Eigen::Quaterniond turn = atStamp.conjugate() * gyroOrientation(t);
        const Pose2D planar = pose2DAt(t);
        // The displacement is in world axes, so the predicted rotation brings it into the body
        // frame. Height change is taken as zero.
        const Eigen::Vector3d shift =
            toBody * Eigen::Vector3d(planar.x - planarAtStamp.x, planar.y - planarAtStamp.y, 0.0);
        const Eigen::Vector3d moved = turn * position + shift;
        // The first point in a voxel wins. Rejected points never get here, so they cannot occupy a
        // voxel.
        if (!voxels.insert(voxelKey(moved, options_.voxelFilterResolution)).second) continue;
        points.push_back({moved, turn * normal});
    }
    return points;
}

// Rebuilds the map only after a node was inserted. Walking from the newest node back means that
// where scans overlap, the newer point keeps the voxel. A rebuild replaces the map, so an earlier
// reference must not be held across it.
const LocalMap& LocalSlam3D::localMap() {
    if (mapStale_ || !map_) {
        std::vector<SurfacePoint> world;
        std::unordered_set<long long> voxels;
        int taken = 0;
        for (auto it = nodes_.rbegin(); it != nodes_.rend() && taken < options_.numRangeData; ++it) {
            if (!it->inserted) continue;
            ++taken;
            for (const SurfacePoint& p : it->points) {
                const Eigen::Vector3d w = it->pose * p.position;
                if (voxels.insert(voxelKey(w, options_.highResolution)).second)
                    world.push_back({w, it->pose.rotation * p.normal});
            }
        }
        map_ = std::make_unique<LocalMap>(std::move(world));
        mapStale_ = false;
    }
    return *map_;
}

// Appends one node and returns a reference into nodes_, which a later scan may invalidate when the
// vector grows.
const Node3& LocalSlam3D::addScan(const RangefinderData& data) {
    const double stamp = data.getTimeStamp().get();
    const Pose3 prediction = predict(stamp);
    Node3 node;
    node.time = stamp;
    node.points = preparePoints(data, prediction);
    // The status in force is the last record at or before the stamp; with none, the platform
    // counts as moving.
    const auto status = status_.upper_bound(stamp);
    node.stationary = status != status_.begin() && std::prev(status)->second;

    // With nothing to match against, the prediction becomes the pose and the points start the map.
    const bool mapEmpty = localMap().empty();
    if (mapEmpty) {
        node.pose = prediction;
        node.inserted = !node.points.empty();
    } else if (node.stationary && !nodes_.empty()) {
        // Standing: the pose of the node before; the points fill the map.
        node.pose = nodes_.back().pose;
        node.first = nodes_.back().first;
        node.inserted = !node.points.empty();
    } else {
        MatchSettings settings;
        settings.weights.pointsToPlane = options_.pointsToPlaneWeight;
        settings.weights.translation2d = options_.translation2dWeight;
        settings.weights.rotation2d = options_.rotation2dWeight;
        settings.weights.translation3d = options_.translation3dWeight;
        settings.weights.rotation3d = options_.rotation3dWeight;
        // Both distances scale with the map voxel: for 0.1 they are 0.02 here and 0.3 for the
        // maximum below.
        settings.weights.huberScale = 0.2 * options_.highResolution;
        settings.maxDistance = 3.0 * options_.highResolution;
        settings.rounds = options_.matchingRounds;
        settings.maxIterations = options_.maxNumIterations;
        settings.threads = options_.numThreads;
        settings.terminationTranslation = options_.terminationTranslationChange;
        settings.terminationRotation = options_.terminationRotationalChange;
        const Pose2D planar = pose2DAt(stamp);
        const Prior2D prior{planar.x, planar.y, planar.yaw};
        node.planar = prior;
        node.hasPlanar = hasPoses2D();
        node.up = observedUp(stamp);
        const MatchResult result = matchScan(node.points, localMap(), prediction, prior, settings, node.up);
        // No points means share 0, which makes the scan a tracking loss and avoids dividing by
        // zero.
        const double share =
            node.points.empty() ? 0.0 : static_cast<double>(result.inliers) / static_cast<double>(node.points.size());
        const bool lost = share < kMinInlierShare || std::abs(result.pose.translation.z() -
                                                              prediction.translation.z()) > options_.trackingLossDeltaZ;
        if (lost) {
            node.type = 1;
            // The node stays out of the map, so a doubtful pose cannot distort it, but the next
            // prediction still starts from here.
            node.pose = prediction;
            node.first = {Vector3<double>(kNaN, kNaN, kNaN), Vector3<double>(kNaN, kNaN, kNaN),
                          Vector3<double>(kNaN, kNaN, kNaN)};
        } else {
            node.pose = result.pose;
            node.inserted = true;
            node.first = {Vector3<double>(share, result.rmsDistance, static_cast<double>(result.matched)),
                          Vector3<double>(), Vector3<double>()};
        }
    }
    // Only marks the map; the rebuild waits for the next scan, when this node is already in
    // nodes_.
    if (node.inserted) mapStale_ = true;
    nodes_.push_back(std::move(node));
    return nodes_.back();
}

}  // namespace mapping::engine::slam3d
