// Parameter getters and setters of the line correspondences.
//
// Getter: a parallel loop over points that compares each point's distance with a tolerance
// read per point, once from the parameter object's getter and once from a plain double
// member; the ratio of the two is the getter's cost. Setter: one thread alone, and 8 threads
// contending for one class lock.
#include <benchmark/benchmark.h>

#include <tbb/blocked_range.h>
#include <tbb/parallel_reduce.h>

#include <cmath>
#include <random>
#include <vector>

#include "ambula/lines/LineCorrespondencesParams.h"

namespace {

using Ux::Ambula::LineCorrespondences_IntersectParams;
using Ux::Ambula::LineCorrespondences_SpatialLinesCorrespCreationParameters;

struct PlainParams {
    double tolDist = 0.1;
};

const std::vector<double>& distances() {
    static const std::vector<double> values = [] {
        std::mt19937 rng(7);
        std::uniform_real_distribution<double> d(0.0, 0.2);
        std::vector<double> v(1 << 20);
        for (double& x : v) x = d(rng);
        return v;
    }();
    return values;
}

template <class Read>
long countWithin(const Read& read) {
    const std::vector<double>& values = distances();
    return tbb::parallel_reduce(
        tbb::blocked_range<std::size_t>(0, values.size()), 0L,
        [&](const tbb::blocked_range<std::size_t>& r, long count) {
            for (std::size_t i = r.begin(); i != r.end(); ++i) count += values[i] < read() ? 1 : 0;
            return count;
        },
        [](long a, long b) { return a + b; });
}

void BM_GetterInParallelLoop(benchmark::State& state) {
    LineCorrespondences_SpatialLinesCorrespCreationParameters params;
    params.init(Kv_1_1::BaseNode::CREATE_NEW, nullptr);
    const LineCorrespondences_IntersectParams* intersect = params.lineCorrespondences_IntersectParams();
    for (auto _ : state) benchmark::DoNotOptimize(countWithin([intersect] { return intersect->TolDist(); }));
    state.SetItemsProcessed(state.iterations() * static_cast<long>(distances().size()));
}
BENCHMARK(BM_GetterInParallelLoop)->UseRealTime();

void BM_PlainMemberInParallelLoop(benchmark::State& state) {
    PlainParams params;
    const PlainParams* p = &params;
    benchmark::DoNotOptimize(p);
    for (auto _ : state) benchmark::DoNotOptimize(countWithin([p] { return p->tolDist; }));
    state.SetItemsProcessed(state.iterations() * static_cast<long>(distances().size()));
}
BENCHMARK(BM_PlainMemberInParallelLoop)->UseRealTime();

LineCorrespondences_IntersectParams& sharedParams() {
    static LineCorrespondences_IntersectParams* params = [] {
        auto* p = new LineCorrespondences_IntersectParams;
        p->addRef();
        p->init(Kv_1_1::BaseNode::CREATE_NEW, nullptr);
        return p;
    }();
    return *params;
}

// Uncontended with 1 thread; all threads set attributes of one class, so they contend for
// its lock.
void BM_Setter(benchmark::State& state) {
    LineCorrespondences_IntersectParams& params = sharedParams();
    double v = 0.0;
    for (auto _ : state) {
        params.TolDist(v);
        v += 1.0;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Setter)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
