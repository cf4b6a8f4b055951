#pragma once
// Small residual terms for tests of the chunked solve, which work on unpacked and packed
// variables alike and on free planes as well as on planes inside sets of targets:
//   - planePointsTerm: points seen in the platform frame at one time lie on a plane;
//   - relativeMotionTerm: the platform moved by a known relative pose between two times
//     (an odometry stand-in that, like the IMU terms, fails on times it cannot place);
//   - tiltTerm: the platform's up axis, measured in its own frame, points up;
//   - tripwireTerm: calls a function whenever its cost object is evaluated.
// The platform pose at a time is taken from the variables' interpolation lookup: one pose
// variable (a node, a stop's representing node, the last node) or two interpolated ones,
// with the packed node poses that loop-closing corrections apply to.

#include <algorithm>
#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>

#include <ceres/ceres.h>
#include <Eigen/Core>

#include "ambula/bundler/BundlerCostFunction.h"
#include "ambula/bundler/BundlerVariables.h"
#include "ambula/foundation/InterpolatedPoseT.h"
#include "ambula/foundation/TrafoT.h"
#include "ux/Exceptions.h"

namespace ambula_test {

// Where the pose at one time comes from: poses are indices into the term's list of pose
// variables, each of which is two blocks (translation, rotation).
struct PoseAtTime {
    int lower = 0;
    int upper = 0;
    bool interpolated = false;
    long long time = 0;
    long long lowerTime = 0;
    long long upperTime = 0;
    bool hasNodePoses = false;
    Ux::Ambula::InterpolatedPoseT<double> nodePoses;

    template <class T>
    TrafoT<T> evaluate(T const* const* poseBlocks) const {
        const TrafoT<T> up(poseBlocks[2 * upper], poseBlocks[2 * upper + 1]);
        if (!interpolated) return hasNodePoses ? up * nodePoses.startPose.template cast<T>() : up;
        const Ux::Ambula::InterpolatedPoseT<T> base(
            lowerTime, TrafoT<T>(poseBlocks[2 * lower], poseBlocks[2 * lower + 1]), upperTime, up, 0);
        return hasNodePoses ? nodePoses.sampleRelativeTo(base, time) : base.sample(time);
    }
};

// Resolves t in the variables, adding the pose variables it needs to `poses` (each once).
// False when t cannot be placed.
inline bool resolvePose(Ux::Ambula::BundlerVariables& v, long long t, std::vector<TrafoT<double>*>& poses,
                        PoseAtTime& out) {
    const Ux::Ambula::BundlerVariables::InterpolationVariables iv = v.getInterpolationVariables(t);
    if (!iv.valid) return false;
    const auto indexOf = [&poses](TrafoT<double>* pose) {
        const auto found = std::find(poses.begin(), poses.end(), pose);
        if (found != poses.end()) return static_cast<int>(found - poses.begin());
        poses.push_back(pose);
        return static_cast<int>(poses.size()) - 1;
    };
    out.interpolated = iv.lower.pose != iv.upper.pose;
    out.lower = indexOf(iv.lower.pose);
    out.upper = indexOf(iv.upper.pose);
    out.time = iv.time;
    out.lowerTime = iv.lower.time;
    out.upperTime = iv.upper.time;
    out.hasNodePoses = iv.hasNodePoses;
    out.nodePoses = iv.nodePoses;
    return true;
}

inline void appendPoseBlocks(const std::vector<TrafoT<double>*>& poses, std::vector<double*>& blocks) {
    for (TrafoT<double>* pose : poses) {
        blocks.push_back(pose->translation.data());
        blocks.push_back(pose->rotation.coeffs().data());
    }
}

template <class Functor>
void addPoseBlockSizes(ceres::DynamicAutoDiffCostFunction<Functor, 7>& cost, std::size_t poses) {
    for (std::size_t i = 0; i < poses; ++i) {
        cost.AddParameterBlock(3);
        cost.AddParameterBlock(4);
    }
}

// r_i = weight (n . N(p_i) - d), N the platform pose at the time, (n, d) the plane: a free
// plane block, or the plane of a set moved by the set's pose blocks.
struct PlanePointsFunctor {
    std::vector<Eigen::Vector3d> points;
    double weight;
    bool inSet;
    Eigen::Vector4d setPlane;  // in the set's frame
    PoseAtTime pose;

    template <class T>
    bool operator()(T const* const* p, T* residuals) const {
        Eigen::Matrix<T, 4, 1> plane;
        int first = 1;
        if (inSet) {
            const TrafoT<T> set(p[0], p[1]);
            const Eigen::Matrix<T, 3, 1> n = setPlane.head<3>().cast<T>();
            const Eigen::Matrix<T, 3, 1> foot = (setPlane[3] * setPlane.head<3>()).cast<T>();
            plane = hessianPlane<T>(TrafoT<T>::rotate(set.rotation, n), set * foot);
            first = 2;
        } else {
            plane = Eigen::Map<const Eigen::Matrix<T, 4, 1>>(p[0]);
        }
        const TrafoT<T> N = pose.evaluate(p + first);
        for (std::size_t i = 0; i < points.size(); ++i) {
            const Eigen::Matrix<T, 3, 1> x = N * points[i].cast<T>();
            residuals[i] = T(weight) * (plane.template head<3>().dot(x) - plane[3]);
        }
        return true;
    }
};

// The plane term's blocks in v: the plane (free first, else its set's pose), then the poses.
// Returns false when the time cannot be placed; throws when the plane is unknown.
inline bool planeTermLayout(Ux::Ambula::BundlerVariables& v, int planeId, long long time, std::vector<double*>& blocks,
                            PlanePointsFunctor& functor) {
    std::vector<TrafoT<double>*> poses;
    if (!resolvePose(v, time, poses, functor.pose)) return false;
    if (const auto free = v.planes.find(planeId); free != v.planes.end()) {
        functor.inSet = false;
        blocks.push_back(free->second.data());
    } else if (auto* set = v.findSetOfTargets(TargetType::Plane, planeId)) {
        functor.inSet = true;
        functor.setPlane = set->targets.planes.getPlane(planeId);
        blocks.push_back(set->pose.translation.data());
        blocks.push_back(set->pose.rotation.coeffs().data());
    } else {
        throw std::runtime_error("test plane term: unknown plane");
    }
    appendPoseBlocks(poses, blocks);
    return true;
}

inline std::unique_ptr<Ux::Ambula::BundlerCostFunction> planePointsTerm(long long time, int planeId,
                                                                        const std::vector<Eigen::Vector3d>& points,
                                                                        double weight = 1.0,
                                                                        Device device = Device::Quibo) {
    using Ux::Ambula::BundlerVariables;
    auto getter = [time, planeId](BundlerVariables& v) {
        std::vector<double*> blocks;
        PlanePointsFunctor unused{{}, 0.0, false, Eigen::Vector4d::Zero(), {}};
        if (!planeTermLayout(v, planeId, time, blocks, unused)) blocks.clear();
        return blocks;
    };
    auto creator = [time, planeId, points, weight](BundlerVariables& v,
                                                   const Ux::Ambula::BundlerVariablesCache*) -> ceres::CostFunction* {
        std::vector<double*> blocks;
        auto* functor = new PlanePointsFunctor{points, weight, false, Eigen::Vector4d::Zero(), {}};
        planeTermLayout(v, planeId, time, blocks, *functor);
        auto* cost = new ceres::DynamicAutoDiffCostFunction<PlanePointsFunctor, 7>(functor);
        if (functor->inSet) {
            cost->AddParameterBlock(3);
            cost->AddParameterBlock(4);
        } else {
            cost->AddParameterBlock(4);
        }
        addPoseBlockSizes(*cost, (blocks.size() - (functor->inSet ? 2 : 1)) / 2);
        cost->SetNumResiduals(static_cast<int>(points.size()));
        return cost;
    };
    return std::make_unique<Ux::Ambula::BundlerCostFunction>(std::set<long long>{time}, creator, getter, weight,
                                                             nullptr, device, TargetType::Plane, planeId);
}

// r = weight (t(M) - t(R), 2 vec(R^-1 M)) with M = N1^-1 N2 the platform's motion between
// the two times and R the measured one.
struct RelativeMotionFunctor {
    TrafoT<double> measured;
    double weight;
    PoseAtTime from;
    PoseAtTime to;

    template <class T>
    bool operator()(T const* const* p, T* residuals) const {
        const TrafoT<T> motion = from.evaluate(p).inverse() * to.evaluate(p);
        const TrafoT<T> error = measured.inverse().template cast<T>() * motion;
        for (int i = 0; i < 3; ++i) {
            residuals[i] = T(weight) * (motion.translation[i] - T(measured.translation[i]));
            residuals[3 + i] = T(weight) * T(2) * error.rotation.coeffs()[i];
        }
        return true;
    }
};

inline std::unique_ptr<Ux::Ambula::BundlerCostFunction> relativeMotionTerm(long long t1, long long t2,
                                                                           const TrafoT<double>& measured,
                                                                           double weight) {
    using Ux::Ambula::BundlerVariables;
    // Like the IMU terms: a time the variables cannot place is an error, not a left-out term.
    auto layout = [t1, t2](BundlerVariables& v, std::vector<TrafoT<double>*>& poses, RelativeMotionFunctor& f) {
        if (!resolvePose(v, t1, poses, f.from) || !resolvePose(v, t2, poses, f.to))
            throw Ux::InternalErrorException(L"Invalid integration interval provided.", L"test", L"test", 0);
    };
    auto getter = [layout](BundlerVariables& v) {
        std::vector<TrafoT<double>*> poses;
        RelativeMotionFunctor unused{TrafoT<double>(), 0.0, {}, {}};
        layout(v, poses, unused);
        std::vector<double*> blocks;
        appendPoseBlocks(poses, blocks);
        return blocks;
    };
    auto creator = [layout, measured, weight](BundlerVariables& v,
                                              const Ux::Ambula::BundlerVariablesCache*) -> ceres::CostFunction* {
        std::vector<TrafoT<double>*> poses;
        auto* functor = new RelativeMotionFunctor{measured, weight, {}, {}};
        layout(v, poses, *functor);
        auto* cost = new ceres::DynamicAutoDiffCostFunction<RelativeMotionFunctor, 7>(functor);
        addPoseBlockSizes(*cost, poses.size());
        cost->SetNumResiduals(6);
        return cost;
    };
    return std::make_unique<Ux::Ambula::BundlerCostFunction>(std::set<long long>{t1, t2}, creator, getter, weight,
                                                             nullptr, Device::None, TargetType::None, -1);
}

// r = weight (R(N) u - e_z) for the x and y components: the platform's up axis u, measured
// in its own frame (as an inclinometer sees it), points up in the world.
struct TiltFunctor {
    Eigen::Vector3d up;
    double weight;
    PoseAtTime pose;

    template <class T>
    bool operator()(T const* const* p, T* residuals) const {
        const TrafoT<T> N = pose.evaluate(p);
        const Eigen::Matrix<T, 3, 1> worldUp = TrafoT<T>::rotate(N.rotation, up.cast<T>());
        residuals[0] = T(weight) * worldUp.x();
        residuals[1] = T(weight) * worldUp.y();
        return true;
    }
};

inline std::unique_ptr<Ux::Ambula::BundlerCostFunction> tiltTerm(long long t, const Eigen::Vector3d& up,
                                                                 double weight) {
    using Ux::Ambula::BundlerVariables;
    auto getter = [t](BundlerVariables& v) {
        std::vector<TrafoT<double>*> poses;
        PoseAtTime pose;
        std::vector<double*> blocks;
        if (resolvePose(v, t, poses, pose)) appendPoseBlocks(poses, blocks);
        return blocks;
    };
    auto creator = [t, up, weight](BundlerVariables& v,
                                   const Ux::Ambula::BundlerVariablesCache*) -> ceres::CostFunction* {
        std::vector<TrafoT<double>*> poses;
        auto* functor = new TiltFunctor{up, weight, {}};
        resolvePose(v, t, poses, functor->pose);
        auto* cost = new ceres::DynamicAutoDiffCostFunction<TiltFunctor, 7>(functor);
        addPoseBlockSizes(*cost, poses.size());
        cost->SetNumResiduals(2);
        return cost;
    };
    return std::make_unique<Ux::Ambula::BundlerCostFunction>(std::set<long long>{t}, creator, getter, weight, nullptr,
                                                             Device::Hokuyo, TargetType::None, -1);
}

// A weak pull of the pose at t toward its current value that calls trip() on every
// evaluation; only placed on variables for which `armed` answers true.
struct TripwireFunctor {
    std::function<void()> trip;
    PoseAtTime pose;
    Eigen::Vector3d reference;

    template <class T>
    bool operator()(T const* const* p, T* residuals) const {
        trip();
        const TrafoT<T> N = pose.evaluate(p);
        for (int i = 0; i < 3; ++i) residuals[i] = T(1e-6) * (N.translation[i] - T(reference[i]));
        return true;
    }
};

inline std::unique_ptr<Ux::Ambula::BundlerCostFunction> tripwireTerm(
    long long t, std::function<bool(const Ux::Ambula::BundlerVariables&)> armed, std::function<void()> trip) {
    using Ux::Ambula::BundlerVariables;
    auto getter = [t, armed](BundlerVariables& v) {
        std::vector<double*> blocks;
        std::vector<TrafoT<double>*> poses;
        PoseAtTime pose;
        if (armed(v) && resolvePose(v, t, poses, pose)) appendPoseBlocks(poses, blocks);
        return blocks;
    };
    auto creator = [t, trip](BundlerVariables& v, const Ux::Ambula::BundlerVariablesCache*) -> ceres::CostFunction* {
        std::vector<TrafoT<double>*> poses;
        auto* functor = new TripwireFunctor{trip, {}, Eigen::Vector3d::Zero()};
        resolvePose(v, t, poses, functor->pose);
        functor->reference = poses.front()->translation;
        auto* cost = new ceres::DynamicAutoDiffCostFunction<TripwireFunctor, 7>(functor);
        addPoseBlockSizes(*cost, poses.size());
        cost->SetNumResiduals(3);
        return cost;
    };
    return std::make_unique<Ux::Ambula::BundlerCostFunction>(std::set<long long>{t}, creator, getter, 1.0, nullptr,
                                                             Device::None, TargetType::None, -1);
}

}  // namespace ambula_test
