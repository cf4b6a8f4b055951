/*
 * Gives read-only access to a list of nodes that it owns. The nodes are moved in at construction,
 * and begin() and end() wrap the vector's const iterators, so a range-based for loop visits them
 * in vector order. An iterator refers into that vector and must not be used after its trajectory
 * is destroyed or assigned to.
 */
#pragma once
// mapping::Trajectory: the nodes of one trajectory as the wrapper hands them out, in the
// wrapper's order, walked with mapping::TrajectoryIterator.

#include <cstddef>
#include <iterator>
#include <utility>
#include <vector>

#include "mapping/TrajectoryNode.h"

namespace mapping {

class TrajectoryIterator {
public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = TrajectoryNode;
    using difference_type = std::ptrdiff_t;
    using pointer = const TrajectoryNode*;
    using reference = const TrajectoryNode&;

    // A default-made iterator belongs to no vector; assign it from begin() or end() before
    // dereferencing it or comparing it with those.
    TrajectoryIterator() = default;
    explicit TrajectoryIterator(std::vector<TrajectoryNode>::const_iterator it) : it_(it) {}

    reference operator*() const { return *it_; }
    pointer operator->() const { return &*it_; }
    TrajectoryIterator& operator++() {
        ++it_;
        return *this;
    }
    TrajectoryIterator operator++(int) {
        TrajectoryIterator before = *this;
        ++it_;
        return before;
    }
    friend bool operator==(const TrajectoryIterator& a, const TrajectoryIterator& b) { return a.it_ == b.it_; }
    friend bool operator!=(const TrajectoryIterator& a, const TrajectoryIterator& b) { return a.it_ != b.it_; }

private:
    std::vector<TrajectoryNode>::const_iterator it_;
};

class Trajectory {
public:
    Trajectory() = default;
    explicit Trajectory(std::vector<TrajectoryNode> nodes) : nodes_(std::move(nodes)) {}

    TrajectoryIterator begin() const { return TrajectoryIterator(nodes_.begin()); }
    TrajectoryIterator end() const { return TrajectoryIterator(nodes_.end()); }
    std::size_t size() const noexcept { return nodes_.size(); }
    bool empty() const noexcept { return nodes_.empty(); }

private:
    std::vector<TrajectoryNode> nodes_;
};

}  // namespace mapping
