/*
 * Turns IMU samples and range sweeps into map nodes. The samples fill the tracker's histories; a
 * sweep reads them to predict a pose and flatten its points, is matched against a submap, and
 * feeds its pose back into the velocity and the last pose used for the next prediction. Only key
 * nodes change the grids. Samples that cover a sweep need to be added before it, because a
 * prediction uses just what the tracker holds at that moment.
 */
#include "slam2d/LocalSlam.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <unordered_set>

#include <Eigen/Eigenvalues>

#include "slam2d/ScanMatching.h"

namespace mapping::engine::slam2d {

namespace {

constexpr double kHistorySeconds = 2.0;
// Applied once per sweep: an integrated velocity of 1.0 and a matched one of 2.0 give 1.3.
constexpr double kVelocityGain = 0.3;
constexpr double kMaxSurfaceGap = 0.3;  // metres: neighbouring returns farther apart are not joined  // share of the
                                        // matched velocity in the velocity estimate

Eigen::Vector3d toEigen(const Vector3<double>& v) { return {v.x, v.y, v.z}; }

// The vector's direction is the axis and its length the angle in radians. Tiny angles return the
// identity because dividing by zero would give NaN.
Eigen::Quaterniond exponential(const Eigen::Vector3d& rotation) {
    const double angle = rotation.norm();
    if (angle < 1e-12) return Eigen::Quaterniond::Identity();
    return Eigen::Quaterniond(Eigen::AngleAxisd(angle, rotation / angle));
}

}  // namespace

void ImuTracker::addImu(const ImuData& data) {
    const double t = data.getTimeStamp().get();
    const Eigen::Vector3d acceleration = toEigen(data.getLinearAcceleration());
    if (history_.empty()) {
        // Level from the first sample; yaw starts at 0.
        gravity_ = acceleration.norm() > 0.0 ? acceleration.normalized() : Eigen::Vector3d::UnitZ();
        // Taken from the first sample only, so that the sensor's own reading of gravity is
        // subtracted later: a sensor showing 9.79 at rest gives 0 rather than -0.02. A zero sample
        // leaves the default.
        if (acceleration.norm() > 0.0) gravityMagnitude_ = acceleration.norm();
        orientation_ = Eigen::Quaterniond::FromTwoVectors(gravity_, Eigen::Vector3d::UnitZ());
    } else {
        const double dt = t - time_;
        // The previous sample's rate covers the interval up to this one, which is why
        // angularVelocity_ is replaced only further down.
        const Eigen::Quaterniond turn = exponential(angularVelocity_ * dt);
        orientation_ = (orientation_ * turn).normalized();
        // Gravity is kept in the platform frame, so it turns opposite to the platform.
        gravity_ = turn.conjugate() * gravity_;
        if (acceleration.norm() > 0.0) {
            // Weighting by elapsed time makes the smoothing independent of the sample rate. A time
            // constant of 10 s and a step of 0.01 s give the new sample a weight of about 0.001; a
            // repeated time gives 0.
            const double alpha = 1.0 - std::exp(-dt / timeConstant_);
            gravity_ = ((1.0 - alpha) * gravity_ + alpha * acceleration.normalized()).normalized();
        }
        // Turn the estimate so that gravity points up in the world, changing no yaw.
        const Eigen::Quaterniond correction =
            Eigen::Quaterniond::FromTwoVectors(orientation_ * gravity_, Eigen::Vector3d::UnitZ());
        orientation_ = (correction * orientation_).normalized();
    }
    angularVelocity_ = toEigen(data.getAngularVelocity());
    time_ = t;
    // The trimming after each append keeps at least two entries, so a long pause between samples
    // cannot empty a history.
    history_.emplace_back(t, orientation_);
    while (history_.size() > 2 && history_.front().first < t - kHistorySeconds) history_.pop_front();
    // An accelerometer at rest reads gravity as an upward acceleration, so turning the sample into
    // the world frame and subtracting that leaves about zero. It needs the orientation already
    // corrected above.
    accelerations_.emplace_back(t, orientation_ * acceleration - gravityMagnitude_ * Eigen::Vector3d::UnitZ());
    while (accelerations_.size() > 2 && accelerations_.front().first < t - kHistorySeconds) accelerations_.pop_front();
}

Eigen::Vector3d ImuTracker::velocityChange(double t0, double t1) const {
    // Each sample's acceleration holds from its time to the next sample's (or t1).
    Eigen::Vector3d change = Eigen::Vector3d::Zero();
    for (std::size_t i = 0; i < accelerations_.size(); ++i) {
        // Clips each sample's hold to the span. Samples at 0.0, 0.1 and 0.2 with a span from 0.05
        // to 0.25 count for 0.05, 0.1 and 0.05 s. Time before the oldest sample adds nothing.
        const double from = std::max(t0, accelerations_[i].first);
        const double to = std::min(t1, i + 1 < accelerations_.size() ? accelerations_[i + 1].first : t1);
        if (to > from) change += accelerations_[i].second * (to - from);
    }
    return change;
}

Eigen::Quaterniond ImuTracker::orientationAt(double t) const {
    if (history_.empty()) return Eigen::Quaterniond::Identity();
    if (t >= history_.back().first)
        return (history_.back().second * exponential(angularVelocity_ * (t - history_.back().first))).normalized();
    if (t <= history_.front().first) return history_.front().second;
    // The returns above leave t strictly between the first and last times, so the entry found has
    // a predecessor. That one is earlier than t, which keeps the divisor below positive. Entries
    // at 1.0 and 1.1 with t = 1.025 give f = 0.25.
    const auto after = std::lower_bound(history_.begin(), history_.end(), t,
                                        [](const auto& entry, double time) { return entry.first < time; });
    const auto before = after - 1;
    const double f = (t - before->first) / (after->first - before->first);
    return before->second.slerp(f, after->second);
}

// Uses the x axis projected onto the ground plane; when that axis points nearly straight up or
// down, the projection vanishes and the yaw says little.
double yawOf(const Eigen::Quaterniond& q) {
    const Eigen::Vector3d x = q * Eigen::Vector3d::UnitX();
    return std::atan2(x.y(), x.x());
}

Eigen::Quaterniond tiltOf(const Eigen::Quaterniond& q) {
    return Eigen::Quaterniond(Eigen::AngleAxisd(-yawOf(q), Eigen::Vector3d::UnitZ())) * q;
}

Points2 deskewSweep(const std::vector<TimedRangefinderPoint>& points, double stamp,
                    const std::function<Eigen::Quaterniond(double)>& orientationAt,
                    const Eigen::Vector2d& velocityInStampFrame, double minRange, double maxRange) {
    const Eigen::Quaterniond atStamp = orientationAt(stamp);
    // Only the heading is taken out, so points expressed in this frame are level with the world
    // while x still looks along the platform.
    const Eigen::Quaterniond levelAtStamp(Eigen::AngleAxisd(yawOf(atStamp), Eigen::Vector3d::UnitZ()));
    Points2 out;
    out.reserve(points.size());
    // Orientations change slowly along a sweep: one per distinct point time is enough.
    float lastTime = std::numeric_limits<float>::quiet_NaN();
    Eigen::Quaterniond relative = Eigen::Quaterniond::Identity();
    for (const TimedRangefinderPoint& point : points) {
        const Eigen::Vector3d p(point.position.x, point.position.y, point.position.z);
        const double range = p.norm();
        // The negated form also drops points whose range is NaN, as both comparisons are then
        // false. The limits themselves are accepted.
        if (!(range >= minRange && range <= maxRange)) continue;
        // lastTime starts as NaN, which differs from every time, so the first point kept computes
        // its own rotation.
        if (point.time != lastTime) {
            // Stamp's levelled heading frame from the platform at the point's time.
            relative = levelAtStamp.conjugate() * orientationAt(stamp + point.time);
            lastTime = point.time;
        }
        const Eigen::Vector3d q = relative * p;
        // Point times are relative to the stamp: at 2 m/s forward, a point with time -0.05 moves
        // by -0.1 m in x. Leaving out z is the projection onto the plane.
        out.emplace_back(q.x() + velocityInStampFrame.x() * point.time, q.y() + velocityInStampFrame.y() * point.time);
    }
    return out;
}

Points2 voxelFilter(const Points2& points, double size) {
    // The first point of each voxel, in the points' order; voxels by their packed indices.
    std::unordered_set<std::uint64_t> seen;
    seen.reserve(points.size() * 2);
    Points2 out;
    out.reserve(points.size());
    for (const Eigen::Vector2d& p : points) {
        // floor keeps the cells equally wide across zero. With size 0.1, -0.05 falls in cell -1
        // and 0.05 in cell 0, where a bare cast would put both in 0.
        const auto x = static_cast<std::int32_t>(std::floor(p.x() / size));
        const auto y = static_cast<std::int32_t>(std::floor(p.y() / size));
        // Going through uint32 stops a negative y from extending its sign bits over x's half of
        // the key.
        const std::uint64_t key =
            static_cast<std::uint64_t>(static_cast<std::uint32_t>(x)) << 32 | static_cast<std::uint32_t>(y);
        if (seen.insert(key).second) out.push_back(p);
    }
    return out;
}

Points2 surfaceBetweenBeams(const Points2& points, double step, double maxGap) {
    Points2 out;
    for (std::size_t i = 1; i < points.size(); ++i) {
        const Eigen::Vector2d d = points[i] - points[i - 1];
        const double length = d.norm();
        // Points within one step need nothing between them, and this also skips coincident points;
        // a gap above maxGap is taken as two separate surfaces.
        if (length <= step || length > maxGap) continue;
        // Rounding up keeps the spacing within step. A segment of 0.12 with step 0.05 has 3 pieces
        // and gains points at 0.04 and 0.08; the end points are left out.
        const int pieces = static_cast<int>(std::ceil(length / step));
        for (int k = 1; k < pieces; ++k) out.push_back(points[i - 1] + d * (static_cast<double>(k) / pieces));
    }
    return out;
}

Points2 adaptiveVoxelFilter(const Points2& points, double minSize, double maxLength, int minNumPoints) {
    const std::size_t wanted = static_cast<std::size_t>(minNumPoints);
    if (points.size() <= wanted) return points;
    // The coarsest edge is tried first, since no larger one is allowed and the search is then
    // unnecessary.
    Points2 coarsest = voxelFilter(points, maxLength);
    if (coarsest.size() >= wanted) return coarsest;
    // Bisect the edge: the largest that keeps at least minNumPoints points.
    double low = minSize, high = maxLength;
    Points2 best = voxelFilter(points, low);
    // Even the finest edge keeps too few points, so this is the most the filter can offer.
    if (best.size() < wanted) return best;
    // Eight halvings shrink the interval to 1/256 of its width, under 2 mm for 0.05 to 0.5 m. best
    // is replaced only by a set that is large enough, so the result keeps the wanted count.
    for (int i = 0; i < 8; ++i) {
        const double middle = 0.5 * (low + high);
        Points2 candidate = voxelFilter(points, middle);
        if (candidate.size() >= wanted) {
            low = middle;
            best = std::move(candidate);
        } else {
            high = middle;
        }
    }
    return best;
}

MotionDecision decideMotion(const MotionFilterLimits& limits, double time, const Pose2& pose,
                            const std::optional<std::pair<double, Pose2>>& lastKey,
                            const std::optional<Pose2>& lastNode) {
    if (!lastKey) return MotionDecision::Key;
    const Pose2& key = lastKey->second;
    // A limit must be exceeded, not just met. Time is measured from the last key node alone, so a
    // platform at rest still yields a key node after maxTime, but no intermediate one.
    if (time - lastKey->first > limits.maxTime ||
        (pose.translation() - key.translation()).norm() > limits.maxDistance ||
        std::abs(normalizeAngle(pose.theta - key.theta)) > limits.maxAngle)
        return MotionDecision::Key;
    // Intermediate spacing counts from the last reported node of either kind, so reports continue
    // between two key nodes.
    const Pose2& node = lastNode ? *lastNode : key;
    if ((pose.translation() - node.translation()).norm() > limits.maxInterpolatedDistance ||
        std::abs(normalizeAngle(pose.theta - node.theta)) > limits.maxInterpolatedAngle)
        return MotionDecision::Intermediate;
    return MotionDecision::None;
}

Eigen::Vector2d LocalSlam::velocityChange(double t0, double t1) const {
    // The tracker's world frame turned into the local map's by the heading difference at t1.
    const Eigen::Vector3d change = imu_.velocityChange(t0, t1);
    // Callers pass the last sweep's time as t0, so both headings belong to the same moment and
    // their difference is the turn between the two frames. Before any sweep the frames coincide.
    const double offset = last_ ? normalizeAngle(last_->second.theta - yawOf(imu_.orientationAt(t0))) : 0.0;
    return Pose2{0.0, 0.0, offset}.rotate(change.head<2>());
}

Pose2 LocalSlam::predict(double time) const {
    if (!last_) return Pose2{0.0, 0.0, yawOf(imu_.orientationAt(time))};
    const double dt = time - last_->first;
    // Only the change of yaw comes from the tracker, so heading corrections that matching made to
    // the last pose are kept.
    const double turn = normalizeAngle(yawOf(imu_.orientationAt(time)) - yawOf(imu_.orientationAt(last_->first)));
    const Pose2& p = last_->second;
    // The heading is held as well, so gyro drift cannot turn a resting platform.
    if (stationary_) return p;
    // Half the change gives the interval's mean velocity under steady acceleration: 1.0 m/s
    // gaining 0.2 is carried on at 1.1.
    const Eigen::Vector2d v = velocity_ + 0.5 * velocityChange(last_->first, time);
    return {p.x + v.x() * dt, p.y + v.y() * dt, normalizeAngle(p.theta + turn)};
}

std::optional<LocalNode> LocalSlam::addSweep(const RangefinderData& sweep) {
    if (!imu_.initialised()) return std::nullopt;
    const double time = sweep.getTimeStamp().get();
    const Pose2 prediction = predict(time);
    // Takes the full change, unlike the prediction's half, because moving points to the stamp
    // needs the velocity at the stamp.
    const Eigen::Vector2d velocity = stationary_ || !last_
                                         ? Eigen::Vector2d::Zero()
                                         : Eigen::Vector2d(velocity_ + velocityChange(last_->first, time));
    const Eigen::Vector2d velocityInNode = Pose2{0.0, 0.0, -prediction.theta}.rotate(velocity);
    const Points2 levelled = deskewSweep(
        sweep.getRanges(), time, [this](double t) { return imu_.orientationAt(t); }, velocityInNode, options_.minRange,
        options_.maxRange);
    const Points2 dense = voxelFilter(levelled, options_.voxelFilterSize);
    const Points2 filtered =
        adaptiveVoxelFilter(dense, options_.voxelFilterSize, options_.adaptiveMaxLength, options_.adaptiveMinNumPoints);

    LocalNode node;
    node.time = time;
    node.localPose = prediction;
    node.stationary = stationary_;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Values for a sweep without a match; the branches below overwrite them when there is one.
    node.health[0] = {1000.0, 0.0, 0.0};
    node.health[2] = {nan, nan, nan};

    const Submap* target = nullptr;
    // Submaps are stored oldest first, so this picks the active one with the most sweeps in it.
    for (const auto& submap : submaps_) {
        if (!submap->finished && submap->insertions > 0) {
            target = submap.get();
            break;
        }
    }
    const bool enoughPoints = static_cast<int>(filtered.size()) >= options_.minNumMatchPoints;
    // A first sweep goes past this branch even at rest, as there is no earlier pose to hold.
    if (stationary_ && last_) {
        node.matched = true;  // held: the platform does not move
        node.health[0] = {0.0, 0.0, 0.0};
        node.health[2] = {0.0, 1.0, 0.0};
    } else if (target != nullptr && enoughPoints) {
        const Pose2 toSubmap = target->localPose.inverse();
        // Matching works in the submap's frame, so the prediction is brought into it and the
        // result is composed back afterwards.
        const Pose2 predicted = compose(toSubmap, prediction);
        const MatchResult coarse = correlativeMatch(
            target->grid, filtered, predicted, {options_.correlativeLinearWindow, options_.correlativeAngularWindow},
            options_.correlativeTranslationCost, options_.correlativeRotationCost);
        // A failed search is not final: the refinement then starts from the prediction.
        const Pose2 start = coarse.found ? coarse.pose : predicted;
        const RefineResult fine = ceresRefine(target->grid, filtered, start, start, options_.localMatcher);
        if (fine.converged) {
            node.matched = true;
            node.localPose = compose(target->localPose, fine.pose);
            // Tracking health in the node frame.
            const Pose2 toNode{0.0, 0.0, -fine.pose.theta};
            const Eigen::Matrix2d c = fine.covariance.topLeftCorner<2, 2>();
            Eigen::Vector3d weakest(1000.0, 0.0, 0.0);
            if (c.allFinite()) {
                // The solver sorts eigenvalues in increasing order, so column 1 is the direction
                // the match fixes least. Eigenvalues of 0.0001 and 0.0004 give a deviation of
                // 0.02. Clamping at zero keeps rounding errors out of the square root.
                const Eigen::SelfAdjointEigenSolver<Eigen::Matrix2d> eigen(c);
                const Eigen::Vector2d direction = toNode.rotate(eigen.eigenvectors().col(1));
                const double deviation = std::sqrt(std::max(0.0, eigen.eigenvalues()(1)));
                weakest = {direction.x() * deviation, direction.y() * deviation, 0.0};
            }
            // How far the match moved the prediction, seen along and across the predicted heading.
            const Eigen::Vector2d correction =
                Pose2{0.0, 0.0, -prediction.theta}.rotate(node.localPose.translation() - prediction.translation());
            node.health[0] = {weakest.x(), weakest.y(), 0.0};
            node.health[1] = {correction.x(), correction.y(), 0.0};
            node.health[2] = {std::sqrt(std::max(0.0, fine.covariance(2, 2))), coarse.score, 0.0};
        }
    } else if (submaps_.empty() && enoughPoints) {
        node.matched = true;  // the first sweep defines the map
        node.health[0] = {0.0, 0.0, 0.0};
        node.health[2] = {0.0, 1.0, 0.0};
    }
    if (!options_.calculateTrackingHealth) node.health = TrajectoryNode::Vectors{};

    // Velocity from the last sweep interval.
    if (last_ && time > last_->first) {
        if (stationary_) {
            velocity_.setZero();
        } else {
            // The mean velocity of the interval, moved on to its end by half the change.
            const Eigen::Vector2d change = velocityChange(last_->first, time);
            // Matches jitter by millimetres, which over one sweep interval is a large velocity
            // error: the matched velocity only pulls the IMU's integration towards itself.
            const Eigen::Vector2d integrated = velocity_ + change;
            // Stands as it is when the sweep was not matched, since its pose is then just the
            // prediction.
            velocity_ = integrated;
            if (node.matched) {
                const Eigen::Vector2d matched =
                    (node.localPose.translation() - last_->second.translation()) / (time - last_->first) + 0.5 * change;
                velocity_ = integrated + kVelocityGain * (matched - integrated);
            }
        }
    }
    // Updated for every sweep, reported or not, and only after the velocity step, which needs the
    // previous time and pose.
    last_ = std::make_pair(time, node.localPose);

    const MotionDecision decision =
        decideMotion({options_.maxTimeSeconds, options_.maxDistanceMeters, options_.maxAngleRadians,
                      options_.maxInterpolatedDistanceMeters, options_.maxInterpolatedAngleRadians},
                     time, node.localPose, lastKey_, lastNode_);
    if (decision == MotionDecision::None) return std::nullopt;
    lastNode_ = node.localPose;
    if (decision == MotionDecision::Key) {
        node.key = true;
        // The node carries the sparse set used for matching, while the grids receive the denser
        // one. Intermediate nodes have neither points nor submaps.
        node.points = filtered;
        lastKey_ = std::make_pair(time, node.localPose);
        // The decision does not depend on a match, so unmatched key nodes are inserted too. With
        // no points left, the key node is still returned, but with no submaps.
        if (!dense.empty())
            insert(node, dense, surfaceBetweenBeams(levelled, 0.5 * options_.resolution, kMaxSurfaceGap));
    }
    return node;
}

void LocalSlam::insert(LocalNode& node, const Points2& points, const Points2& surface) {
    // A new submap starts at the node's position with heading 0, so its axes stay parallel to the
    // local map's. With numRangeData = 90, the 91st insertion opens the second submap and goes
    // into both.
    if (submaps_.empty() || submaps_.back()->insertions >= options_.numRangeData)
        submaps_.push_back(
            std::make_shared<Submap>(Pose2{node.localPose.x, node.localPose.y, 0.0}, options_.resolution));
    for (int i = 0; i < static_cast<int>(submaps_.size()); ++i) {
        Submap& submap = *submaps_[static_cast<std::size_t>(i)];
        if (submap.finished) continue;
        const Pose2 inSubmap = compose(submap.localPose.inverse(), node.localPose);
        submap.grid.insert(transformed(inSubmap, points), inSubmap.translation(), options_.hitProbability,
                           options_.missProbability, options_.insertFreeSpace, transformed(inSubmap, surface));
        // Submaps are only ever appended, so these indices stay valid.
        node.submaps.push_back(i);
        // In that example the first submap finishes at its 180th insertion, when the second
        // already holds 90, so the next key node opens a third.
        if (++submap.insertions >= 2 * options_.numRangeData) submap.finished = true;
    }
}

}  // namespace mapping::engine::slam2d
