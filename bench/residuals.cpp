// Cost of the point residuals per term: points on a plane and points on a sphere, each
// term's cost object evaluated with residuals only or with Jacobians, on unpacked nodes or
// on nodes packed into loop-closing nodes, with and without the pose-interpolation cache.
// Every run first asserts that both ways give the same residuals and Jacobians, then times
// them alternately in the same loop; the counters give nanoseconds per term for each and
// the ratio cached / plain. The plane terms take the interpolated pose and its analytic
// Jacobians from the cache and differentiate its composition with the device and the plane
// by hand, once per term; the plain way is automatic differentiation of the same term
// throughout. The sphere terms never use the cache, so their ratio shows the noise floor.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <random>
#include <set>
#include <vector>

#include <ceres/ceres.h>

#include "ambula/bundler/BundlerVariables.h"
#include "ambula/bundler/BundlerVariablesCache.h"
#include "ambula/bundler/CostFunctionCreation.h"
#include "data/AnchorSections.h"
#include "data/TimeConversion.h"
#include "data/TrajectoryData.h"

using namespace Ux::Ambula;

namespace {

constexpr int kTerms = 256;        // terms cycled through, at random times
constexpr double kSeconds = 60.0;  // trajectory length, one node per second

Eigen::Quaterniond randomRotation(std::mt19937& rng) {
    std::normal_distribution<double> n(0.0, 1.0);
    Eigen::Quaterniond q;
    q.coeffs() << n(rng), n(rng), n(rng), n(rng);
    return q.normalized();
}

// One node per second; packed: loop-closing nodes every 5 s.
BundlerVariables trajectory(std::mt19937& rng, bool packed) {
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    TrajectoryData data;
    for (int i = 0; i <= static_cast<int>(kSeconds); ++i) {
        const TrafoT<double> pose(Eigen::Vector3d(i, 3 * u(rng), u(rng)), randomRotation(rng), true);
        data.nodes.emplace_back(i, pose, TrajectoryNode::Type::Regular, Eigen::Matrix3d::Zero(),
                                Eigen::Matrix3d::Zero(), true);
    }
    data.deviceTrafos[Device::Quibo] = TrafoT<double>(Eigen::Vector3d(0.1, -0.05, 0.4), randomRotation(rng), true);
    BundlerVariables v(data, AnchorSections(), 1.0);
    v.planes[1] = Eigen::Vector4d(0.36, 0.48, 0.8, 1.5);
    SphereParameters<double> sphere;
    sphere.center = Eigen::Vector3d(2, 1, 0.5);
    sphere.radius = 0.7;
    v.spheres[1] = sphere;
    if (packed) {
        std::set<long long> times;
        for (int s = 0; s < static_cast<int>(kSeconds); s += 5) times.insert(TimeConversion::convertToIntegerTime(s));
        v.packLoopClosingNodes(times);
        for (auto& lc : v.loopClosingNodes)
            lc.second.pose =
                TrafoT<double>(Eigen::Vector3d(0.1 * u(rng), 0.1 * u(rng), 0.1 * u(rng)),
                               Eigen::Quaterniond(Eigen::AngleAxisd(0.05 * u(rng), Eigen::Vector3d::UnitZ())), true);
    }
    return v;
}

// One term's cost object with its blocks and output buffers.
struct Evaluation {
    const ceres::CostFunction* cost;
    std::vector<double*> blocks;
    std::vector<double> residuals;
    std::vector<std::vector<double>> jacobianStore;
    std::vector<double*> jacobians;

    bool evaluate(bool withJacobians) {
        return cost->Evaluate(blocks.data(), residuals.data(), withJacobians ? jacobians.data() : nullptr);
    }
};

class PointTerms {
public:
    PointTerms(bool onSphere, bool packed, int points)
        : rng_(42), variables_(trajectory(rng_, packed)), cache_(variables_) {
        std::uniform_real_distribution<double> time(0.0, kSeconds - 1.0), coordinate(-3.0, 3.0);
        for (int k = 0; k < kTerms; ++k) {
            std::vector<Eigen::Vector3d> p;
            for (int i = 0; i < points; ++i) p.emplace_back(coordinate(rng_), coordinate(rng_), coordinate(rng_));
            const long long t = TimeConversion::convertToIntegerTime(time(rng_));
            terms_.push_back(onSphere ? CostFunctionCreation::pointsToSphere(Device::Quibo, p, t, 1, 1.0, nullptr)
                                      : CostFunctionCreation::pointsOnPlane(Device::Quibo, p, t, 1, 1.0, nullptr));
            plain_.push_back(add(*terms_.back(), nullptr));
            cached_.push_back(add(*terms_.back(), &cache_));
        }
    }

    // Both ways give the same residuals and Jacobians. They differentiate the slerp by
    // different formulas, whose rounding grows where the two rotations of an interval are
    // close (small corrections): compared relative to each block's largest entry.
    bool agree() {
        for (int k = 0; k < kTerms; ++k) {
            if (!plain_[k].evaluate(true) || !cached_[k].evaluate(true)) return false;
            if (!close(plain_[k].residuals, cached_[k].residuals)) return false;
            for (std::size_t b = 0; b < plain_[k].jacobianStore.size(); ++b)
                if (!close(plain_[k].jacobianStore[b], cached_[k].jacobianStore[b])) return false;
        }
        return true;
    }

    void evaluateAll(bool cached, bool withJacobians) {
        for (Evaluation& e : cached ? cached_ : plain_) {
            e.evaluate(withJacobians);
            benchmark::DoNotOptimize(e.residuals.data());
        }
        benchmark::ClobberMemory();
    }

private:
    static bool close(const std::vector<double>& a, const std::vector<double>& b) {
        double scale = 1.0;
        for (double x : a) scale = std::max(scale, std::abs(x));
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!(std::abs(a[i] - b[i]) <= 1e-9 * scale)) return false;
        return true;
    }

    Evaluation add(const BundlerCostFunction& term, const BundlerVariablesCache* cache) {
        ceres::ResidualBlockId id = term.addToProblem(problem_, variables_, cache);
        Evaluation e{problem_.GetCostFunctionForResidualBlock(id), term.getVariables(variables_), {}, {}, {}};
        e.residuals.resize(static_cast<std::size_t>(e.cost->num_residuals()));
        for (int size : e.cost->parameter_block_sizes())
            e.jacobianStore.emplace_back(static_cast<std::size_t>(size * e.cost->num_residuals()));
        for (auto& j : e.jacobianStore) e.jacobians.push_back(j.data());
        return e;
    }

    std::mt19937 rng_;
    BundlerVariables variables_;
    BundlerVariablesCache cache_;
    ceres::Problem problem_;
    std::vector<std::unique_ptr<BundlerCostFunction>> terms_;
    std::vector<Evaluation> plain_, cached_;
};

// Arguments: sphere (0: points on a plane, 1: on a sphere), packed (0 or 1), jacobians (0
// or 1), points per term.
void BM_PointTerm(benchmark::State& state) {
    const bool onSphere = state.range(0) != 0;
    const bool withJacobians = state.range(2) != 0;
    PointTerms terms(onSphere, state.range(1) != 0, static_cast<int>(state.range(3)));
    if (!terms.agree()) {
        state.SkipWithError("the cached and the interpolated evaluation differ");
        return;
    }
    using Clock = std::chrono::steady_clock;
    Clock::duration plain{}, cached{};
    for (auto _ : state) {
        const auto t0 = Clock::now();
        terms.evaluateAll(false, withJacobians);
        const auto t1 = Clock::now();
        terms.evaluateAll(true, withJacobians);
        plain += t1 - t0;
        cached += Clock::now() - t1;
    }
    const double evaluations = static_cast<double>(state.iterations()) * kTerms;
    state.counters["plain_ns"] = std::chrono::duration<double, std::nano>(plain).count() / evaluations;
    state.counters["cached_ns"] = std::chrono::duration<double, std::nano>(cached).count() / evaluations;
    state.counters["cached/plain"] =
        std::chrono::duration<double>(cached).count() / std::chrono::duration<double>(plain).count();
    state.SetItemsProcessed(state.iterations() * 2 * kTerms);
}
BENCHMARK(BM_PointTerm)
    ->ArgNames({"sphere", "packed", "jacobians", "points"})
    ->ArgsProduct({{0, 1}, {0, 1}, {0, 1}, {3, 30}})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
