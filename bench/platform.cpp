// Base-library costs that every subsystem pays: string building and handle copies.
#include <benchmark/benchmark.h>

#include "kv/SmartPtr.h"
#include "kv/String.h"

// Times two small operations in isolation: each pass builds a string anew and streams an integer
// and a floating-point number into it, or copies and releases one handle to a node allocated
// before the loop.
static void BM_StringAppendNumbers(benchmark::State& state) {
    for (auto _ : state) {
        Kv_1_1::String s(L"Sphere must be added before. SphereId: ");
        s << static_cast<int>(state.iterations()) << L" " << 3.25;
        benchmark::DoNotOptimize(s.val());
    }
}
BENCHMARK(BM_StringAppendNumbers);

static void BM_SmartPtrCopy(benchmark::State& state) {
    auto p = Kv_1_1::makeSmart<Kv_1_1::BaseNode>();
    for (auto _ : state) {
        Kv_1_1::SmartPtr<Kv_1_1::BaseNode> copy = p;
        benchmark::DoNotOptimize(copy.get());
    }
}
BENCHMARK(BM_SmartPtrCopy);
