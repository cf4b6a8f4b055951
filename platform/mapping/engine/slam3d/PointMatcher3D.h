#pragma once
// Point-to-plane matching of one scan against a local map.
//
// The map is a set of world points with unit normals, searched with a k-d tree. A scan is
// a set of body-frame points; the matcher looks for the pose T that brings each scan point
// p onto the plane of its nearest map point q:
//     r = w_p n_q . (T p - q),   w_p = sqrt(pointsToPlaneWeight / number of matched points),
// under a Huber loss, together with two priors on the pose:
//     the 2D pose (x, y, yaw) with translation2dWeight and rotation2dWeight, and
//     the predicted 3D pose (translation and rotation vector) with translationWeight and
//     rotationWeight, and
//     optionally an observed up direction: w_g (R(q) u_body - u_world), which holds roll and
//     pitch to gravity.
// Associations are made afresh in each round (the nearest map point within maxDistance);
// each round is one Ceres solve. The result is deterministic for any number of threads.

#include <cstddef>
#include <memory>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "slam3d/Pose3.h"

namespace mapping::engine::slam3d {

struct SurfacePoint {
    Eigen::Vector3d position;
    Eigen::Vector3d normal;
};

class LocalMap {
public:
    explicit LocalMap(std::vector<SurfacePoint> points);
    ~LocalMap();
    LocalMap(const LocalMap&) = delete;
    LocalMap& operator=(const LocalMap&) = delete;

    const std::vector<SurfacePoint>& points() const { return points_; }
    bool empty() const { return points_.empty(); }
    // The index of the nearest point within maxDistance, or -1.
    long nearest(const Eigen::Vector3d& p, double maxDistance) const;

private:
    struct Tree;
    std::vector<SurfacePoint> points_;
    std::unique_ptr<Tree> tree_;
};

struct MatchWeights {
    double pointsToPlane = 100.0;
    double translation2d = 10.0;
    double rotation2d = 10.0;
    double translation3d = 0.005;
    double rotation3d = 10.0;
    double huberScale = 0.05;  // metres of point-to-plane distance
};

struct MatchSettings {
    MatchWeights weights;
    double maxDistance = 0.5;  // association radius
    int rounds = 2;
    int maxIterations = 20;
    int threads = 1;
    double terminationTranslation = 5e-4;
    double terminationRotation = 8.7e-5;
};

struct Prior2D {
    double x = 0.0, y = 0.0, yaw = 0.0;
};

// An observed direction: the body-frame vector `body` should point along the world-frame
// vector `world` (both unit); weight 0 leaves the prior out.
struct DirectionPrior {
    Eigen::Vector3d body = Eigen::Vector3d::UnitZ();
    Eigen::Vector3d world = Eigen::Vector3d::UnitZ();
    double weight = 0.0;
};

// w (R(q) u_body - u_world): the body's observed direction against its world direction.
struct DirectionError {
    // On the quaternion x, y, z, w.
    explicit DirectionError(const DirectionPrior& prior) : prior_(prior) {}
    template <class T>
    bool operator()(const T* r, T* residual) const {
        const Eigen::Quaternion<T> rotation(r[3], r[0], r[1], r[2]);
        const Eigen::Matrix<T, 3, 1> d = rotation * prior_.body.cast<T>() - prior_.world.cast<T>();
        for (int i = 0; i < 3; ++i) residual[i] = T(prior_.weight) * d[i];
        return true;
    }
    const DirectionPrior prior_;
};

struct MatchResult {
    Pose3 pose;
    std::size_t matched = 0;   // points with a map neighbour after the last round
    std::size_t inliers = 0;   // of those, the ones within the Huber scale of their plane
    double rmsDistance = 0.0;  // of the inliers, metres
};

MatchResult matchScan(const std::vector<SurfacePoint>& scan, const LocalMap& map, const Pose3& prediction,
                      const Prior2D& prior2d, const MatchSettings& settings, const DirectionPrior& up = {});

}  // namespace mapping::engine::slam3d
