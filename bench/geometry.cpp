// Costs of the geometry kernel inside a residual evaluation: transform operations on
// doubles and on the dual numbers of the cost functors, and the cached interval model
// against differentiating the same interpolation with dual numbers.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include <ceres/jet.h>

#include "ambula/foundation/InterpolatedPoseInterval.h"
#include "ambula/foundation/TrafoT.h"

using Ux::Ambula::InterpolatedPoseInterval;

namespace {

constexpr int kPoses = 256;  // inputs cycled through, so nothing folds to a constant

Eigen::Quaterniond randomRotation(std::mt19937& rng) {
    std::normal_distribution<double> n(0.0, 1.0);
    Eigen::Quaterniond q;
    q.coeffs() << n(rng), n(rng), n(rng), n(rng);
    return q.normalized();
}

TrafoT<double> randomPose(std::mt19937& rng, double scale = 2.0) {
    std::uniform_real_distribution<double> u(-scale, scale);
    return TrafoT<double>(Eigen::Vector3d(u(rng), u(rng), u(rng)), randomRotation(rng), true);
}

// Scalars with derivative parts as in a cost functor: a seeded dual number per coefficient.
template <class T>
T scalar(double value, int, std::mt19937&) {
    return T(value);
}
template <>
ceres::Jet<double, 25> scalar(double value, int slot, std::mt19937&) {
    return ceres::Jet<double, 25>(value, slot % 25);
}
template <>
ceres::Jet<double, 33> scalar(double value, int slot, std::mt19937&) {
    return ceres::Jet<double, 33>(value, slot % 33);
}

template <class T>
std::vector<TrafoT<T>> poses(int seed) {
    std::mt19937 rng(seed);
    std::vector<TrafoT<T>> out;
    for (int i = 0; i < kPoses; ++i) {
        const TrafoT<double> p = randomPose(rng);
        TrafoT<T> t;
        for (int k = 0; k < 3; ++k) t.translation[k] = scalar<T>(p.translation[k], i + k, rng);
        for (int k = 0; k < 4; ++k) t.rotation.coeffs()[k] = scalar<T>(p.rotation.coeffs()[k], i + 3 + k, rng);
        out.push_back(t);
    }
    return out;
}

template <class T>
void BM_Compose(benchmark::State& state) {
    const auto a = poses<T>(1), b = poses<T>(2);
    int i = 0;
    for (auto _ : state) {
        TrafoT<T> c = a[i] * b[i];
        benchmark::DoNotOptimize(c);
        i = (i + 1) % kPoses;
    }
}

template <class T>
void BM_Apply(benchmark::State& state) {
    const auto a = poses<T>(3), b = poses<T>(4);
    int i = 0;
    for (auto _ : state) {
        Eigen::Matrix<T, 3, 1> p = a[i] * b[i].translation;
        benchmark::DoNotOptimize(p);
        i = (i + 1) % kPoses;
    }
}

template <class T>
void BM_Interpolate(benchmark::State& state) {
    const auto a = poses<T>(5), b = poses<T>(6);
    int i = 0;
    for (auto _ : state) {
        TrafoT<T> c = a[i].interpolate(b[i], 0.37);
        benchmark::DoNotOptimize(c);
        i = (i + 1) % kPoses;
    }
}

BENCHMARK_TEMPLATE(BM_Compose, double);
BENCHMARK_TEMPLATE(BM_Compose, ceres::Jet<double, 25>);
BENCHMARK_TEMPLATE(BM_Compose, ceres::Jet<double, 33>);
BENCHMARK_TEMPLATE(BM_Apply, double);
BENCHMARK_TEMPLATE(BM_Apply, ceres::Jet<double, 25>);
BENCHMARK_TEMPLATE(BM_Apply, ceres::Jet<double, 33>);
BENCHMARK_TEMPLATE(BM_Interpolate, double);
BENCHMARK_TEMPLATE(BM_Interpolate, ceres::Jet<double, 25>);
BENCHMARK_TEMPLATE(BM_Interpolate, ceres::Jet<double, 33>);

// ---------------------------------------------------------------------------------------
// The interval model. Two shapes: the whole node interval (what the cache of an unpacked
// trajectory holds) and a sub-interval with offsets (a packed trajectory).

struct IntervalCase {
    std::vector<TrafoT<double>> node0, node1;
    std::vector<InterpolatedPoseInterval> intervals;
    std::vector<double> xs;
};

IntervalCase intervalCase(bool withOffsets) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    IntervalCase c;
    for (int i = 0; i < kPoses; ++i) {
        c.node0.push_back(randomPose(rng));
        c.node1.push_back(randomPose(rng));
        c.intervals.push_back(withOffsets ? InterpolatedPoseInterval(0.2 * u(rng), 0.8 + 0.2 * u(rng),
                                                                     randomPose(rng, 0.3), randomPose(rng, 0.3))
                                          : InterpolatedPoseInterval());
        c.intervals.back().update(c.node0.back(), c.node1.back());
        c.xs.push_back(u(rng));
    }
    return c;
}

void BM_IntervalUpdate(benchmark::State& state) {
    IntervalCase c = intervalCase(state.range(0) != 0);
    int i = 0;
    for (auto _ : state) {
        c.intervals[i].update(c.node0[i], c.node1[i]);
        benchmark::ClobberMemory();
        i = (i + 1) % kPoses;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_IntervalUpdate)->ArgName("offsets")->Arg(0)->Arg(1);

// The interpolated node pose with its derivatives in the 25 slots of the point-to-plane
// functor, from the cache.
void BM_IntervalEvaluateJacobians(benchmark::State& state) {
    using Jet = ceres::Jet<double, 25>;
    const IntervalCase c = intervalCase(state.range(0) != 0);
    int i = 0;
    for (auto _ : state) {
        TrafoT<Jet> out;
        c.intervals[i](c.xs[i], 14, 21, 11, 18, out);
        benchmark::DoNotOptimize(out);
        i = (i + 1) % kPoses;
    }
}
BENCHMARK(BM_IntervalEvaluateJacobians)->ArgName("offsets")->Arg(0)->Arg(1);

// The same pose and derivatives by dual numbers, as a functor without the cache computes
// them from its node blocks: interpolate the nodes at the sub-interval's ends, compose
// with the offsets, interpolate between those at x.
void BM_AutodiffInterpolation(benchmark::State& state) {
    using Jet = ceres::Jet<double, 25>;
    const bool withOffsets = state.range(0) != 0;
    const IntervalCase c = intervalCase(withOffsets);
    const auto seeded = [](const TrafoT<double>& node, int rotationSlot, int translationSlot) {
        TrafoT<Jet> p;
        for (int k = 0; k < 4; ++k) p.rotation.coeffs()[k] = Jet(node.rotation.coeffs()[k], rotationSlot + k);
        for (int k = 0; k < 3; ++k) p.translation[k] = Jet(node.translation[k], translationSlot + k);
        return p;
    };
    int i = 0;
    for (auto _ : state) {
        const TrafoT<Jet> p = seeded(c.node0[i], 14, 11);
        const TrafoT<Jet> q = seeded(c.node1[i], 21, 18);
        const InterpolatedPoseInterval& s = c.intervals[i];
        TrafoT<Jet> out;
        if (withOffsets) {
            const TrafoT<Jet> a = p.interpolate(q, s.startFraction) * s.offset0.cast<Jet>();
            const TrafoT<Jet> b = p.interpolate(q, s.endFraction) * s.offset1.cast<Jet>();
            out = a.interpolate(b, c.xs[i]);
        } else {
            out = p.interpolate(q, c.xs[i]);
        }
        benchmark::DoNotOptimize(out);
        i = (i + 1) % kPoses;
    }
}
BENCHMARK(BM_AutodiffInterpolation)->ArgName("offsets")->Arg(0)->Arg(1);

}  // namespace
