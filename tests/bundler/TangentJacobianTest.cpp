// The Jacobians a solve sees: each term inside one problem with the rotations' quaternion
// parameterization and the interpolation cache refreshed by the problem's evaluation
// callback, in the tangent spaces, against central differences taken along the same
// parameterization. This ties together what the single-term tests check apart: the
// analytic derivatives of the cached interval, their slots, and the parameterization.

#include <ceres/ceres.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "BundlerTestSupport.h"
#include "GeometryTestSupport.h"
#include "TestSupport.h"
#include "ambula/bundler/BundlerVariables.h"
#include "ambula/bundler/BundlerVariablesCache.h"
#include "ambula/bundler/CostFunctionCreation.h"
#include "bundler/Parameterizations.h"

using namespace Ux::Ambula;
using ambula_test::ticks;

namespace {

constexpr int kFreeId = 1;
constexpr int kMemberId = 2;
constexpr int kSetId = 10;
constexpr double kWeight = 2.5;

// Nodes at 0, 1, 2.75, 4, 5 and 6 s at random poses; the node at 2.75 s represents the
// stop from 2 s to 3.5 s. A free plane and sphere, and the same in a set of targets.
BundlerVariables scene(std::mt19937& rng) {
    BundlerVariables v(
        ambula_test::makeTrajectoryData(0.0, 6.0, 1.0, [&rng](double) { return ambula_test::randomPose(rng, 3.0); }),
        ambula_test::makeAnchors({{2.0, 3.5}}), 1.0);
    const Eigen::Vector4d plane(0.36, 0.48, 0.8, 1.5);
    SphereParameters<double> sphere;
    sphere.center = Eigen::Vector3d(2, 1, 0.5);
    sphere.radius = 0.7;
    v.planes[kFreeId] = plane;
    v.spheres[kFreeId] = sphere;
    SetOfTargets targets;
    targets.addTarget(kMemberId, plane);
    targets.addTarget(kMemberId, sphere);
    v.setsOfTargets[kSetId] = BundlerVariables::SetOfTargetsWithPose{targets, ambula_test::randomPose(rng, 1.0)};
    return v;
}

// The worst difference, relative to the column's size (at least 1), between the tangent
// Jacobian of a residual block and central differences along the blocks' parameterizations.
double worstTangentMismatch(ceres::Problem& problem, ceres::ResidualBlockId id, std::string& where) {
    const ceres::CostFunction* cost = problem.GetCostFunctionForResidualBlock(id);
    std::vector<double*> blocks;
    problem.GetParameterBlocksForResidualBlock(id, &blocks);
    const int m = cost->num_residuals();
    std::vector<std::vector<double>> jacobians(blocks.size());
    std::vector<double*> pointers(blocks.size(), nullptr);
    for (std::size_t b = 0; b < blocks.size(); ++b) {
        if (problem.IsParameterBlockConstant(blocks[b])) continue;
        jacobians[b].assign(static_cast<std::size_t>(m * problem.ParameterBlockTangentSize(blocks[b])), 0.0);
        pointers[b] = jacobians[b].data();
    }
    std::vector<double> r(static_cast<std::size_t>(m)), rp(r), rm(r);
    double c = 0.0;
    EXPECT_TRUE(problem.EvaluateResidualBlock(id, false, &c, r.data(), pointers.data()));
    const double h = 1e-6;
    double worst = 0.0;
    for (std::size_t b = 0; b < blocks.size(); ++b) {
        if (!pointers[b]) continue;
        const int n = problem.ParameterBlockSize(blocks[b]);
        const int tangent = problem.ParameterBlockTangentSize(blocks[b]);
        const ceres::Manifold* manifold = problem.GetManifold(blocks[b]);
        const std::vector<double> x(blocks[b], blocks[b] + n);
        const auto move = [&](int k, double step) {
            std::vector<double> delta(static_cast<std::size_t>(tangent), 0.0);
            delta[static_cast<std::size_t>(k)] = step;
            if (manifold) manifold->Plus(x.data(), delta.data(), blocks[b]);
            else
                for (int j = 0; j < n; ++j) blocks[b][j] = x[static_cast<std::size_t>(j)] + delta[j];
        };
        for (int k = 0; k < tangent; ++k) {
            // Every evaluation is a new point: the callback refreshes the cache from the moved block.
            move(k, h);
            EXPECT_TRUE(problem.EvaluateResidualBlock(id, false, &c, rp.data(), nullptr));
            move(k, -h);
            EXPECT_TRUE(problem.EvaluateResidualBlock(id, false, &c, rm.data(), nullptr));
            std::copy(x.begin(), x.end(), blocks[b]);
            double size = 1.0, error = 0.0;
            for (int i = 0; i < m; ++i) {
                const double numeric = (rp[i] - rm[i]) / (2 * h);
                const double analytic = jacobians[b][static_cast<std::size_t>(i * tangent + k)];
                size = std::max({size, std::abs(numeric), std::abs(analytic)});
                error = std::max(error, std::abs(numeric - analytic));
            }
            if (error / size > worst) {
                worst = error / size;
                where = "block " + std::to_string(b) + " direction " + std::to_string(k);
            }
        }
    }
    EXPECT_TRUE(problem.EvaluateResidualBlock(id, false, &c, nullptr, nullptr));
    return worst;
}

}  // namespace

TEST(TangentJacobians, TermsInAProblemWithCacheAndQuaternionsMatchCentralDifferences) {
    std::mt19937 rng(41);
    const BundlerVariables unpacked = scene(rng);
    BundlerVariables packedVariables = unpacked;
    packedVariables.packLoopClosingNodes({0, ticks(4.0)});
    for (auto& lc : packedVariables.loopClosingNodes) lc.second.pose = ambula_test::randomPose(rng, 0.2);
    std::vector<Eigen::Vector3d> points;
    for (int i = 0; i < 3; ++i) points.push_back(ambula_test::randomVector(rng, 5.0));

    struct Case {
        const char* name;
        bool packed;
        std::unique_ptr<BundlerCostFunction> term;
    };
    std::vector<Case> cases;
    for (const bool packed : {false, true}) {
        // Moving (interpolated between nodes) and in the stop (the representing node).
        for (const double seconds : {1.4, 3.0, 4.6}) {
            for (const int id : {kFreeId, kMemberId}) {
                cases.push_back(
                    {"plane", packed,
                     CostFunctionCreation::pointsOnPlane(Device::Quibo, points, ticks(seconds), id, kWeight, nullptr)});
                cases.push_back({"sphere", packed,
                                 CostFunctionCreation::pointsToSphere(Device::Quibo, points, ticks(seconds), id,
                                                                      kWeight, nullptr)});
            }
        }
        cases.push_back({"gravity", packed,
                         CostFunctionCreation::gravityAlignmentOfAnchorSection(
                             Device::Quibo, Eigen::Vector3d(0.3, -0.2, 9.7), ticks(3.0), kWeight, nullptr)});
    }

    for (const bool packed : {false, true}) {
        BundlerVariables v = packed ? packedVariables : unpacked;
        BundlerVariablesCache cache(v);
        ceres::Problem::Options options;
        options.loss_function_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
        options.evaluation_callback = cache.getUpdateCallback();
        ceres::Problem problem(options);
        std::vector<std::pair<const char*, ceres::ResidualBlockId>> added;
        for (const Case& c : cases) {
            if (c.packed != packed) continue;
            if (ceres::ResidualBlockId id = c.term->addToProblem(problem, v, &cache)) added.emplace_back(c.name, id);
        }
        ASSERT_EQ(added.size(), 13u) << (packed ? "packed" : "unpacked");
        // The rotations of poses (nodes, loop-closing nodes, devices, the set) and the planes
        // move on their manifolds.
        const auto setRotation = [&problem](TrafoT<double>& pose) {
            double* q = pose.rotation.coeffs().data();
            if (problem.HasParameterBlock(q)) Parameterizations::setQuaternion(problem, q);
        };
        for (auto& node : v.nodes) setRotation(node.second);
        for (auto& lc : v.loopClosingNodes) setRotation(lc.second.pose);
        for (auto& [device, pose] : v.deviceTrafos) {
            // The gravity frame only tilts.
            double* q = pose.rotation.coeffs().data();
            if (device == Device::Gravity && problem.HasParameterBlock(q)) Parameterizations::setTiltOnly(problem, q);
            else setRotation(pose);
        }
        for (auto& set : v.setsOfTargets) setRotation(set.second.pose);
        for (auto& plane : v.planes)
            if (problem.HasParameterBlock(plane.second.data()))
                Parameterizations::setPlane(problem, plane.second.data());

        for (const auto& [name, id] : added) {
            std::string where;
            const double worst = worstTangentMismatch(problem, id, where);
            EXPECT_LT(worst, 1e-6) << (packed ? "packed " : "unpacked ") << name << " at " << where;
        }
    }
}
