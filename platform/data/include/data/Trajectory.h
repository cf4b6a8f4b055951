#pragma once
// Trajectory: the platform pose at any time, interpolated between the poses of its nodes:
// linearly in translation, by spherical interpolation in rotation (TrafoT::interpolate).
//
// Times are seconds (double) or integer times (TimeConversion ticks, long long); each node
// keeps both, so that sampling at a node's own time in either form returns the node's
// pose exactly. Between two nodes the fraction is taken in the form the caller used.
//
// Nodes are ordered by time when the trajectory is built; of nodes with equal times the
// last given stays, and nodes with a non-finite time are left out. The span is closed:
// [first node time, last node time]. Outside it, sample gives the pose of the nearest end
// node marked invalid (valid = false, so applying it gives the zero vector); an empty
// trajectory gives the identity marked invalid. A sample between two nodes is valid when
// both nodes are. A built trajectory never changes, so its operations may run on many
// threads at once.
//
// sampled_over(start, stop, interval) yields, in time order and lazily, one TrajectoryNode
// for each of the times start + k * interval (k = 0, 1, ...) up to stop: sampled_over(0,
// 1, 0.25) yields 0, 0.25, 0.5, 0.75 and 1. A grid time within 1e-9 intervals beyond stop
// still counts and is set to stop; otherwise, when stop is not a whole number of intervals
// from start, the last node lies before stop and stop itself is not yielded. Each node
// holds the time, the pose as sample(time) gives it, type Regular, zero matrices and the
// pose's validity as its flag, so nodes outside the trajectory's span are marked invalid.
// start > stop or a non-finite bound yields nothing; an interval that is not a positive
// finite number throws Ux::InternalErrorException.

#include <cstddef>
#include <iterator>
#include <type_traits>
#include <vector>

#include "ambula/foundation/TrafoT.h"
#include "data/TrajectoryNode.h"

class Trajectory;

// The sample times of Trajectory::sampled_over: start + k * interval for k < count, the
// last clamped to stop.
struct SampleGrid {
    double start = 0.0;
    double stop = 0.0;
    double interval = 1.0;
    long long count = 0;

    double timeAt(long long k) const;
};

// Walks a SampleGrid over a trajectory. It keeps its own copy of the grid, so it stays
// usable after the range that made it is gone; the trajectory must outlive it.
class SampledTrajectoryIterator {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = TrajectoryNode;
    using difference_type = std::ptrdiff_t;
    using pointer = const TrajectoryNode*;
    using reference = const TrajectoryNode&;

    SampledTrajectoryIterator() = default;

    reference operator*() const { return node_; }
    pointer operator->() const { return &node_; }
    SampledTrajectoryIterator& operator++();
    SampledTrajectoryIterator operator++(int);

    friend bool operator==(const SampledTrajectoryIterator& a, const SampledTrajectoryIterator& b) {
        return a.index_ == b.index_;
    }
    friend bool operator!=(const SampledTrajectoryIterator& a, const SampledTrajectoryIterator& b) { return !(a == b); }

private:
    friend class SampledTrajectoryRange;
    SampledTrajectoryIterator(const Trajectory* trajectory, const SampleGrid& grid, long long index);
    void load();

    const Trajectory* trajectory_ = nullptr;
    SampleGrid grid_;
    long long index_ = 0;
    TrajectoryNode node_;
};

// The nodes of Trajectory::sampled_over; the trajectory must outlive the range.
class SampledTrajectoryRange {
public:
    SampledTrajectoryIterator begin() const { return SampledTrajectoryIterator(trajectory_, grid_, 0); }
    SampledTrajectoryIterator end() const { return SampledTrajectoryIterator(trajectory_, grid_, grid_.count); }
    // The number of nodes the range yields.
    long long size() const noexcept { return grid_.count; }
    bool empty() const noexcept { return grid_.count == 0; }

private:
    friend class Trajectory;
    SampledTrajectoryRange(const Trajectory* trajectory, const SampleGrid& grid)
        : trajectory_(trajectory), grid_(grid) {}

    const Trajectory* trajectory_;
    SampleGrid grid_;
};

class Trajectory {
public:
    Trajectory() = default;
    // The poses and times of the nodes; their other fields are not kept.
    explicit Trajectory(const std::vector<TrajectoryNode>& nodes);
    // The same with every node pose composed with a device transform: pose * deviceTrafo,
    // the trajectory of that device.
    Trajectory(const std::vector<TrajectoryNode>& nodes, const TrafoT<double>& deviceTrafo);

    bool empty() const noexcept { return poses_.empty(); }
    std::size_t size() const noexcept { return poses_.size(); }

    // Times of the first and the last node in seconds, and their difference. Throw
    // Ux::InternalErrorException for an empty trajectory.
    double getStartTime() const;
    double getStopTime() const;
    double getDuration() const;

    bool contains(double seconds) const;
    bool contains(long long integerTime) const;
    // Other integer types count as integer time (std::int64_t is long, not long long).
    template <class I, std::enable_if_t<std::is_integral<I>::value && !std::is_same<I, long long>::value, int> = 0>
    bool contains(I integerTime) const {
        return contains(static_cast<long long>(integerTime));
    }

    TrafoT<double> sample(double seconds) const;
    TrafoT<double> sample(long long integerTime) const;
    template <class I, std::enable_if_t<std::is_integral<I>::value && !std::is_same<I, long long>::value, int> = 0>
    TrafoT<double> sample(I integerTime) const {
        return sample(static_cast<long long>(integerTime));
    }

    SampledTrajectoryRange sampled_over(double startSeconds, double stopSeconds, double intervalSeconds) const;

private:
    template <class PoseOf>
    void build(const std::vector<TrajectoryNode>& nodes, PoseOf poseOf);
    TrafoT<double> outside(std::size_t nearest) const;
    TrafoT<double> between(std::size_t lower, double fraction) const;

    std::vector<double> seconds_;
    std::vector<long long> ticks_;
    std::vector<TrafoT<double>> poses_;
};
