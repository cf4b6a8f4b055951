/*
 * Turns nodes into a time-ordered pose sequence and evaluates it at arbitrary times. build fills
 * parallel vectors of seconds, ticks and poses, equally long and with strictly ascending seconds,
 * on which the queries rely. Sampling by seconds or by ticks takes the same path: a range check,
 * then an end pose marked invalid, a node's own pose or an interpolated one. sampled_over lays a
 * regular grid over a time range, whose iterator samples one node per step through a plain
 * pointer, so the trajectory must outlive it.
 */
#include "data/Trajectory.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "DataError.h"
#include "data/TimeConversion.h"

Trajectory::Trajectory(const std::vector<TrajectoryNode>& nodes) {
    build(nodes, [](const TrafoT<double>& pose) { return pose; });
}

Trajectory::Trajectory(const std::vector<TrajectoryNode>& nodes, const TrafoT<double>& deviceTrafo) {
    // Multiplied from the right, so the device transform acts on a point first and the platform
    // pose second.
    build(nodes, [&](const TrafoT<double>& pose) { return pose * deviceTrafo; });
}

template <class PoseOf>
void Trajectory::build(const std::vector<TrajectoryNode>& nodes, PoseOf poseOf) {
    std::vector<std::size_t> order;
    order.reserve(nodes.size());
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        // NaN would break the ordering that the sort needs, and infinite times would spoil the
        // interpolation fractions.
        if (std::isfinite(nodes[i].time)) order.push_back(i);
    }
    // Stable, so that among equal times the node given last also comes last and overwrites the
    // others below: times 1, 2, 2 leave two entries.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return nodes[a].time < nodes[b].time; });
    seconds_.reserve(order.size());
    ticks_.reserve(order.size());
    poses_.reserve(order.size());
    for (const std::size_t i : order) {
        const TrajectoryNode& node = nodes[i];
        if (!seconds_.empty() && seconds_.back() == node.time) {
            poses_.back() = poseOf(node.pose);  // equal times: the last given stays
            continue;
        }
        seconds_.push_back(node.time);
        // Seconds less than a tick apart can round to the same tick, so ticks_ may contain
        // repeats.
        ticks_.push_back(TimeConversion::convertToIntegerTime(node.time));
        poses_.push_back(poseOf(node.pose));
    }
}

double Trajectory::getStartTime() const {
    if (empty()) DATA_THROW("Trajectory::getStartTime", "The trajectory has no nodes.");
    return seconds_.front();
}

double Trajectory::getStopTime() const {
    if (empty()) DATA_THROW("Trajectory::getStopTime", "The trajectory has no nodes.");
    return seconds_.back();
}

double Trajectory::getDuration() const {
    if (empty()) DATA_THROW("Trajectory::getDuration", "The trajectory has no nodes.");
    return seconds_.back() - seconds_.front();
}

bool Trajectory::contains(double seconds) const {
    // NaN fails the comparisons and so counts as outside.
    return !empty() && seconds_.front() <= seconds && seconds <= seconds_.back();
}

bool Trajectory::contains(long long integerTime) const {
    return !empty() && ticks_.front() <= integerTime && integerTime <= ticks_.back();
}

// Clamps to an end node and clears the flag so that callers can tell. An empty trajectory gives an
// invalid identity, and `nearest` is not used.
TrafoT<double> Trajectory::outside(std::size_t nearest) const {
    TrafoT<double> pose = empty() ? TrafoT<double>::identity() : poses_[nearest];
    pose.valid = false;
    return pose;
}

TrafoT<double> Trajectory::between(std::size_t lower, double fraction) const {
    const TrafoT<double>& a = poses_[lower];
    const TrafoT<double>& b = poses_[lower + 1];
    TrafoT<double> pose = a.interpolate(b, fraction);
    // One invalid neighbour spoils the interpolated pose, whereas exactly at a node only that
    // node's own flag counts.
    pose.valid = a.valid && b.valid;
    return pose;
}

TrafoT<double> Trajectory::sample(double seconds) const {
    if (!contains(seconds)) {
        return outside(!empty() && seconds > seconds_.back() ? poses_.size() - 1 : 0);
    }
    // The first node later than t; t lies in [node before it, it).
    const std::size_t upper =
        static_cast<std::size_t>(std::upper_bound(seconds_.begin(), seconds_.end(), seconds) - seconds_.begin());
    // contains() ensured that the first node is not later than the time, so upper is at least 1
    // and this cannot wrap.
    const std::size_t lower = upper - 1;
    // At the last node upper is past the end and must not be indexed. Otherwise, nodes at 1, 2 and
    // 4 with t = 3 give lower 1, upper 2 and fraction 0.5.
    if (seconds_[lower] == seconds || upper == seconds_.size()) return poses_[lower];
    return between(lower, (seconds - seconds_[lower]) / (seconds_[upper] - seconds_[lower]));
}

TrafoT<double> Trajectory::sample(long long integerTime) const {
    if (!contains(integerTime)) {
        return outside(!empty() && integerTime > ticks_.back() ? poses_.size() - 1 : 0);
    }
    const std::size_t upper =
        static_cast<std::size_t>(std::upper_bound(ticks_.begin(), ticks_.end(), integerTime) - ticks_.begin());
    const std::size_t lower = upper - 1;
    if (ticks_[lower] == integerTime || upper == ticks_.size()) return poses_[lower];
    return between(lower, TimeConversion::getInterpolationFraction(ticks_[lower], ticks_[upper], integerTime));
}

SampledTrajectoryRange Trajectory::sampled_over(double startSeconds, double stopSeconds, double intervalSeconds) const {
    if (!(std::isfinite(intervalSeconds) && intervalSeconds > 0.0)) {
        DATA_THROW("Trajectory::sampled_over", "The sampling interval must be a positive number.");
    }
    // A count of 0 is the empty range, which remains for reversed or non-finite bounds.
    SampleGrid grid{startSeconds, stopSeconds, intervalSeconds, 0};
    if (std::isfinite(startSeconds) && std::isfinite(stopSeconds) && startSeconds <= stopSeconds) {
        // Grid times within this fraction of an interval beyond stop are taken as stop.
        constexpr double kTolerance = 1e-9;
        // In doubles 0.3 / 0.1 is slightly below 3; the tolerance lifts it, so 0 to 0.3 by 0.1
        // gives 3 steps and, with the start, 4 samples.
        const double steps = std::floor((stopSeconds - startSeconds) / intervalSeconds + kTolerance);
        // A range too long to count is cut; nobody walks that far.
        constexpr double kMaxSteps = 4.0e18;
        grid.count = static_cast<long long>(std::min(steps, kMaxSteps)) + 1;
    }
    return SampledTrajectoryRange(this, grid);
}

// Computed from the index so that rounding errors do not add up; the minimum keeps the last time
// from passing stop.
double SampleGrid::timeAt(long long k) const { return std::min(start + static_cast<double>(k) * interval, stop); }

SampledTrajectoryIterator::SampledTrajectoryIterator(const Trajectory* trajectory, const SampleGrid& grid,
                                                     long long index)
    : trajectory_(trajectory), grid_(grid), index_(index) {
    load();
}

void SampledTrajectoryIterator::load() {
    // At the end position nothing is sampled and node_ keeps its previous content.
    if (index_ >= grid_.count) return;
    node_.time = grid_.timeAt(index_);
    node_.pose = trajectory_->sample(node_.time);
    node_.valid = node_.pose.valid;
}

SampledTrajectoryIterator& SampledTrajectoryIterator::operator++() {
    ++index_;
    load();
    return *this;
}

SampledTrajectoryIterator SampledTrajectoryIterator::operator++(int) {
    SampledTrajectoryIterator before = *this;
    ++(*this);
    return before;
}
