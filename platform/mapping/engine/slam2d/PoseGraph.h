#pragma once
// The pose graph of one 2D trajectory: key nodes and submaps with global poses, tied by
//   - local constraints: each key node in each submap it went into, as local SLAM placed it
//     (a key node in no submap is tied to the key node before it instead);
//   - no-movement constraints between successive key nodes taken while stationary;
//   - absolute 2D poses, each on the pose interpolated between the key nodes around it;
//   - loop closures: sampled key nodes (by index) against finished submaps in reach, found by
//     branch and bound and refined by Ceres, with a Huber loss.
// Loop-closure searches run in parallel (at most numBackgroundThreads) and join in (node,
// submap) order; the solve itself runs on one thread, so results do not depend on the
// number of threads. optimizeIfDue runs searches and a solve every optimizeEveryNNodes key
// nodes, finalOptimize once more at the end.

#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "slam2d/LocalSlam.h"
#include "slam2d/Options2D.h"
#include "slam2d/Pose2.h"
#include "slam2d/ScanMatching.h"

namespace mapping::engine::slam2d {

struct GraphNode {
    double time = 0.0;
    Pose2 local;
    Pose2 global;
    bool stationary = false;
    Points2 points;
    std::vector<int> submaps;
};

struct Constraint {
    enum class Kind { Local, Chain, NoMovement, Loop };
    Kind kind = Kind::Local;
    int from = 0;    // submap index (Local, Loop) or key node index (Chain, NoMovement)
    int node = 0;    // key node index
    Pose2 relative;  // the node in the frame of `from`
    double translationWeight = 0.0;
    double rotationWeight = 0.0;
};

class PoseGraph {
public:
    explicit PoseGraph(const Options2D& options) : options_(options) {}

    // Adds a key node of local SLAM; submaps are local SLAM's list (new ones are taken over).
    void addKeyNode(const LocalNode& node, const std::vector<std::shared_ptr<Submap>>& submaps);
    void addAbsolutePose(double time, const Pose2& pose) { absolutePoses_.emplace_back(time, pose); }
    void optimizeIfDue();
    void finalOptimize();

    // global * local^-1 at a time, interpolated between the key nodes around it.
    Pose2 correctionAt(double time) const;
    const std::vector<GraphNode>& nodes() const noexcept { return nodes_; }
    const std::vector<Constraint>& constraints() const noexcept { return constraints_; }

private:
    void searchLoopClosures();
    void alignToAbsolutePoses();
    void solve();

    struct GraphSubmap {
        std::shared_ptr<Submap> submap;
        Pose2 global;
        std::unique_ptr<PrecomputedGrids> grids;
    };

    Options2D options_;
    std::vector<GraphNode> nodes_;
    std::vector<GraphSubmap> submaps_;
    std::vector<Constraint> constraints_;
    std::vector<std::pair<double, Pose2>> absolutePoses_;
    std::set<std::pair<int, int>> searched_;  // (node, submap) pairs already searched
    bool aligned_ = false;
};

}  // namespace mapping::engine::slam2d
