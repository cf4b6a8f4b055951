#pragma once
// The pose graph of one 3D trajectory, over its matched nodes (type 0):
//   local edges      between consecutive matched nodes: their relative pose as local SLAM
//                    found it, with matcherTranslationWeight and matcherRotationWeight;
//   no-movement edges between consecutive nodes that both stand: the identity, with the
//                    no-movement weights;
//   loop edges       a node matched against the local map around an earlier node within the
//                    horizontal distance (numRangeData nodes back at least), kept when the
//                    share of inliers reaches minScore and the match moves the node within the
//                    distance and rotation limits; loop-closure weights under a Huber loss
//                    of huberScale.
// The first matched node is held. Each edge's residual is weight x (translation error in the
// first node's frame, rotation vector of the relative rotation error). Tracking-loss nodes
// (type 1) follow the correction of their matched neighbours, interpolated by time.
// Deterministic for any number of threads.

#include <vector>

#include "slam3d/LocalSlam3D.h"
#include "slam3d/Options3D.h"

namespace mapping::engine::slam3d {

struct Edge3 {
    std::size_t from = 0, to = 0;  // node indices
    Pose3 relative;                // from^-1 * to
    double translationWeight = 0.0;
    double rotationWeight = 0.0;
    bool robust = false;
};

class PoseGraph3D {
public:
    explicit PoseGraph3D(const Options3D& options) : options_(options) {}

    // Adds the local edge of a node just matched (to the matched node before it) and its
    // no-movement edge.
    void addNode(const std::vector<Node3>& nodes, std::size_t index);
    // Looks for loop edges of the nodes from `first` on and optimises all nodes.
    void optimize(std::vector<Node3>& nodes, std::size_t first);

    const std::vector<Edge3>& loopEdges() const { return loopEdges_; }
    const std::vector<Edge3>& edges() const { return edges_; }

private:
    void findLoopEdges(const std::vector<Node3>& nodes, std::size_t first);

    Options3D options_;
    std::vector<Edge3> edges_;
    std::vector<Edge3> loopEdges_;
    long lastMatched_ = -1;
};

}  // namespace mapping::engine::slam3d
