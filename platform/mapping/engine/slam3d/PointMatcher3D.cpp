/*
 * Aligns a scan with a local map by alternating nearest-neighbour pairing and nonlinear least
 * squares. matchScan starts from the predicted pose, pairs the transformed scan points through
 * LocalMap's k-d tree, and solves for translation and rotation under point-to-plane and prior
 * residuals. The solver writes into two arrays that the pairing step reads, so each round pairs
 * points at the pose the previous one left. A last pairing at the final pose yields the reported
 * counts and error.
 */
#include "slam3d/PointMatcher3D.h"

#include <cmath>

#include <ceres/ceres.h>
#include <ceres/manifold.h>
#include <nanoflann.hpp>

namespace mapping::engine::slam3d {

namespace {

// Lets nanoflann read the points in place. The pointer is borrowed: the vector must outlive the
// tree and stay unchanged once the index is built.
struct Cloud {
    const std::vector<SurfacePoint>* points;
    std::size_t kdtree_get_point_count() const { return points->size(); }
    double kdtree_get_pt(std::size_t i, std::size_t dim) const { return (*points)[i].position[static_cast<long>(dim)]; }
    template <class Box>
    bool kdtree_get_bbox(Box&) const {
        // False makes nanoflann compute the bounding box from the points itself.
        return false;
    }
};

using Tree = nanoflann::KDTreeSingleIndexAdaptor<nanoflann::L2_Simple_Adaptor<double, Cloud>, Cloud, 3, std::size_t>;

// w n . (R(q) p + t - q0): the distance of a transformed scan point from its map plane.
struct PointToPlane {
    PointToPlane(const Eigen::Vector3d& p, const Eigen::Vector3d& q, const Eigen::Vector3d& n, double w)
        : p_(p), q_(q), n_(n), w_(w) {}
    template <class T>
    bool operator()(const T* t, const T* r, T* residual) const {
        const Eigen::Quaternion<T> rotation(r[3], r[0], r[1], r[2]);
        const Eigen::Matrix<T, 3, 1> moved = rotation * p_.cast<T>() + Eigen::Map<const Eigen::Matrix<T, 3, 1>>(t);
        residual[0] = T(w_) * n_.cast<T>().dot(moved - q_.cast<T>());
        return true;
    }
    const Eigen::Vector3d p_, q_, n_;
    const double w_;
};

// The planar pose against the 2D pose: x, y and the heading of the rotated x axis.
struct Pose2DPrior {
    Pose2DPrior(const Prior2D& prior, double translationWeight, double rotationWeight)
        : prior_(prior), wt_(translationWeight), wr_(rotationWeight) {}
    template <class T>
    bool operator()(const T* t, const T* r, T* residual) const {
        using std::atan2;
        const T& x = r[0];
        const T& y = r[1];
        const T& z = r[2];
        const T& w = r[3];
        const T yaw = atan2(T(2) * (w * z + x * y), T(1) - T(2) * (y * y + z * z));
        // Headings on both sides of the seam differ by nearly a full turn: yaw 3.1 against a prior
        // of -3.1 gives 6.2, which the loops below bring to about -0.083. Shifting by a constant
        // leaves the derivatives as they were.
        T d = yaw - T(prior_.yaw);
        // Into (-pi, pi]; the prior is never far from the estimate.
        const double pi = 3.14159265358979323846;
        while (d > T(pi)) d -= T(2 * pi);
        while (d <= T(-pi)) d += T(2 * pi);
        residual[0] = T(wt_) * (t[0] - T(prior_.x));
        residual[1] = T(wt_) * (t[1] - T(prior_.y));
        residual[2] = T(wr_) * d;
        return true;
    }
    const Prior2D prior_;
    const double wt_, wr_;
};

// The pose against the prediction: translation difference and the rotation vector of
// prediction^-1 * rotation (small-angle form).
struct Pose3DPrior {
    Pose3DPrior(const Pose3& prediction, double translationWeight, double rotationWeight)
        : prediction_(prediction), wt_(translationWeight), wr_(rotationWeight) {}
    template <class T>
    bool operator()(const T* t, const T* r, T* residual) const {
        const Eigen::Quaternion<T> rotation(r[3], r[0], r[1], r[2]);
        const Eigen::Quaternion<T> delta = prediction_.rotation.conjugate().cast<T>() * rotation;
        // q and -q are the same rotation; without the flip to w >= 0 the rotation residual could
        // point the wrong way.
        const T sign = delta.w() < T(0) ? T(-1) : T(1);
        for (int i = 0; i < 3; ++i) {
            residual[i] = T(wt_) * (t[i] - T(prediction_.translation[i]));
            // Twice the vector part has length 2 sin(angle / 2): 0.1 rad gives 0.09996, with no
            // division that would break down at zero angle.
            residual[3 + i] = T(wr_) * T(2) * sign * delta.vec()[i];
        }
        return true;
    }
    const Pose3 prediction_;
    const double wt_, wr_;
};

}  // namespace

// The index keeps a reference to `cloud`, so `cloud` must be declared, and thus built, first, and
// a Tree must stay at the address where it was made.
struct LocalMap::Tree {
    Cloud cloud;
    slam3d::Tree index;
    explicit Tree(const std::vector<SurfacePoint>* points)
        : cloud{points}, index(3, cloud, nanoflann::KDTreeSingleIndexAdaptorParams(10)) {
        index.buildIndex();
    }
};

LocalMap::LocalMap(std::vector<SurfacePoint> points) : points_(std::move(points)) {
    // The tree refers to the member vector, since the argument has been moved from. An empty map
    // gets no tree, and nearest then returns -1.
    if (!points_.empty()) tree_ = std::make_unique<Tree>(&points_);
}

LocalMap::~LocalMap() = default;

long LocalMap::nearest(const Eigen::Vector3d& p, double maxDistance) const {
    if (!tree_) return -1;
    std::size_t index = 0;
    double squared = 0.0;
    nanoflann::KNNResultSet<double, std::size_t> result(1);
    result.init(&index, &squared);
    const double query[3] = {p.x(), p.y(), p.z()};
    tree_->index.findNeighbors(result, query, nanoflann::SearchParams());
    // The distances are squared, so the limit is squared too: 0.5 m compares as 0.25, and a point
    // exactly at the limit counts.
    if (result.size() == 0 || squared > maxDistance * maxDistance) return -1;
    return static_cast<long>(index);
}

MatchResult matchScan(const std::vector<SurfacePoint>& scan, const LocalMap& map, const Pose3& prediction,
                      const Prior2D& prior2d, const MatchSettings& settings, const DirectionPrior& up) {
    double t[3] = {prediction.translation.x(), prediction.translation.y(), prediction.translation.z()};
    double r[4] = {prediction.rotation.x(), prediction.rotation.y(), prediction.rotation.z(), prediction.rotation.w()};
    const auto current = [&] {
        return Pose3{Eigen::Vector3d(t[0], t[1], t[2]), Eigen::Quaterniond(r[3], r[0], r[1], r[2]).normalized()};
    };
    const MatchWeights& w = settings.weights;
    std::vector<std::pair<std::size_t, std::size_t>> pairs;  // scan index, map index
    // The first round searches the whole radius, later ones a third of it.
    const auto associate = [&](double radius) {
        pairs.clear();
        const Pose3 pose = current();
        for (std::size_t i = 0; i < scan.size(); ++i) {
            const long j = map.nearest(pose * scan[i].position, radius);
            if (j >= 0) pairs.emplace_back(i, static_cast<std::size_t>(j));
        }
    };

    for (int round = 0; round < std::max(1, settings.rounds); ++round) {
        associate(round == 0 ? settings.maxDistance : settings.maxDistance / 3.0);
        // Built anew each round because the residual blocks depend on the pairs. The problem owns
        // the manifold, cost functions and losses; t and r live outside it and carry the estimate
        // on.
        ceres::Problem problem;
        problem.AddParameterBlock(t, 3);
        // Keeps the quaternion at unit length while the solver steps in three degrees of freedom;
        // it expects the order x, y, z, w, whereas Eigen's constructor takes w first.
        problem.AddParameterBlock(r, 4, new ceres::EigenQuaternionManifold);
        // Dividing by the pair count keeps the balance with the priors independent of scan
        // density: 400 pairs at weight 100 give sqrt(0.25) = 0.5 each. Without pairs the priors
        // alone set the pose.
        const double pointWeight = pairs.empty() ? 0.0 : std::sqrt(w.pointsToPlane / static_cast<double>(pairs.size()));
        for (const auto& [i, j] : pairs) {
            const SurfacePoint& q = map.points()[j];
            // The loss sees weighted residuals, so its threshold carries the same weight: 0.5 *
            // 0.05 = 0.025 still stands for 5 cm of distance.
            problem.AddResidualBlock(new ceres::AutoDiffCostFunction<PointToPlane, 1, 3, 4>(
                                         new PointToPlane(scan[i].position, q.position, q.normal, pointWeight)),
                                     new ceres::HuberLoss(pointWeight * w.huberScale), t, r);
        }
        problem.AddResidualBlock(new ceres::AutoDiffCostFunction<Pose2DPrior, 3, 3, 4>(
                                     new Pose2DPrior(prior2d, w.translation2d, w.rotation2d)),
                                 nullptr, t, r);
        problem.AddResidualBlock(new ceres::AutoDiffCostFunction<Pose3DPrior, 6, 3, 4>(
                                     new Pose3DPrior(prediction, w.translation3d, w.rotation3d)),
                                 nullptr, t, r);
        if (up.weight > 0.0)
            problem.AddResidualBlock(new ceres::AutoDiffCostFunction<DirectionError, 3, 4>(new DirectionError(up)),
                                     nullptr, r);
        ceres::Solver::Options options;
        options.linear_solver_type = ceres::DENSE_QR;
        options.max_num_iterations = settings.maxIterations;
        options.num_threads = std::max(1, settings.threads);
        options.function_tolerance = 1e-10;
        options.parameter_tolerance = 1e-10;
        options.logging_type = ceres::SILENT;
        ceres::Solver::Summary summary;
        const Pose3 before = current();
        ceres::Solve(options, &problem, &summary);
        const Pose3 after = current();
        // Round 0 never ends the loop, because the next round pairs afresh within the narrower
        // radius and may still move the pose.
        if ((after.translation - before.translation).norm() < settings.terminationTranslation &&
            after.rotation.angularDistance(before.rotation) < settings.terminationRotation && round > 0)
            break;
    }

    // The last round's pairs were made before its solve, so they are made again at the final pose.
    associate(settings.maxDistance / 3.0);
    MatchResult result;
    result.pose = current();
    result.matched = pairs.size();
    double sum = 0.0;
    for (const auto& [i, j] : pairs) {
        const SurfacePoint& q = map.points()[j];
        const double d = q.normal.dot(result.pose * scan[i].position - q.position);
        // Unweighted metres here, unlike in the solve. With no inliers the error is reported as 0,
        // so it means something only together with the inlier count.
        if (std::abs(d) <= w.huberScale) {
            ++result.inliers;
            sum += d * d;
        }
    }
    result.rmsDistance = result.inliers > 0 ? std::sqrt(sum / static_cast<double>(result.inliers)) : 0.0;
    return result;
}

}  // namespace mapping::engine::slam3d
