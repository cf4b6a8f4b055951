#pragma once
// Ux::ColorBalancer: evens out the grey values that several sources (scan strips) give the
// same surfaces, voxel by voxel.
//
// Statistics. For every source and voxel the balancer keeps the count, mean and variance of
// the grey values (first colour channel) of the points it is shown, at the voxel's level 0
// and at levels 1 .. levels-1, where the voxel of level l holds the 2^l x 2^l x 2^l voxels
// below it (key >> l); the target records pool every source's values there. Inside a
// level-0 voxel it also keeps each source's moments in each of the voxel's SUBCELLS^3 cells
// (the point's place in the voxel's box); the target of a cell is the mean of the means of
// the sources that saw it, each source counting once.
//
// Gains. Sources are compared only where they saw the same thing: over the cells of a voxel
// that the source and at least one other source saw, the source's gain is
//     g_s = sum_c n_s(c) mu_t(c) / sum_c n_s(c) mu_s(c)
// (n_s its count and mu_s its mean in cell c, mu_t the cell's target), summed into the
// coarser levels as well. A voxel holds different surfaces, and each source sees its own
// share of them; comparing whole-voxel means or deviations would read that share as a
// colour difference and paint it onto the surfaces. Per cell the mix hardly differs, so
// sources that agree get gain 1 and uniform input stays as it is; sources that differ by a
// gain are brought to the mean of their gains in every cell, whatever their shares.
//
// Balancing. A point of source s in voxel k takes the finest level where s has at least
// MIN_SAMPLES compared values in k; each voxel n of the 3 x 3 x 3 neighbourhood of k at that
// level with at least MIN_SAMPLES compared values of s gives its gain g_n, and the point's
// value v becomes v * sum_n w_n g_n / sum_n w_n, with w = exp(-(d - mean)^2 / (2 deviation^2)),
// d the distance of the point from the neighbour's centre in units of that level's voxel
// size (mean and deviation are the caller's Gaussian parameters); rounded and clamped to
// 0..255. All three colour channels are mapped the same way. Without enough compared values
// at any level the colour is left unchanged.
//
// Result codes: 0 success, 4 failure: a key component outside [0, D), a source below 0, no
// statistics function, or a visit that returned non-zero. Statistics of different voxels
// may be computed concurrently (the store is locked per shard); balancing only reads the
// statistics and may also run concurrently once calculateTargetColorStatistics is done.

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "kv/GeneralVisitor.h"
#include "kv/Vec.h"
#include "ux/ScanColor.h"

namespace Ux {

class ColorBalancer {
public:
    static constexpr int RESULT_OK = 0;
    static constexpr int RESULT_FAILED = 4;
    static constexpr std::int64_t MIN_SAMPLES = 8;
    static constexpr unsigned SUBCELLS = 4;  // cells per voxel edge

    using StatisticsFunction = std::function<int(Kv_1_1::GeneralVisitor<const CompactScanPt&>&)>;
    using BalancingFunction = std::function<int(CompactScanPtVisitor&)>;

    // levels below 1 count as 1.
    explicit ColorBalancer(int levels);
    ColorBalancer(const ColorBalancer&) = delete;
    ColorBalancer& operator=(const ColorBalancer&) = delete;

    int computeScanSourceColorStatistics(const Kv_1_1::SVec3d<unsigned int>& key, unsigned int D, double cellUnitSize,
                                         int source, const StatisticsFunction& statistics);
    void calculateTargetColorStatistics();
    int performColorBalancing(const Kv_1_1::SVec3d<unsigned int>& key, unsigned int D, int source, double gaussianMean,
                              double gaussianStdDev, const BalancingFunction& smoothing) const;

    int levels() const noexcept { return levels_; }

    struct Moments {
        std::int64_t count = 0;
        double sum = 0.0;
        double sumSq = 0.0;
        double mean() const { return count > 0 ? sum / double(count) : 0.0; }
        double deviation() const;
    };
    // The statistics of a source at a level (source -1: the target); a zero record when none.
    Moments sourceMoments(int source, int level, const Kv_1_1::SVec3d<unsigned int>& key) const;
    // The gain of a source at a level (1 when it has fewer than MIN_SAMPLES compared values
    // there); valid after calculateTargetColorStatistics.
    double sourceGain(int source, int level, const Kv_1_1::SVec3d<unsigned int>& key) const;

private:
    struct Key {
        int source;  // -1: target
        int level;   // CELLS: the cells of level-0 voxels (x = key.x * SUBCELLS + cell's x, ...)
        unsigned x, y, z;
        bool operator==(const Key& o) const {
            return source == o.source && level == o.level && x == o.x && y == o.y && z == o.z;
        }
    };
    struct KeyHash {
        std::size_t operator()(const Key& k) const {
            std::size_t h = std::size_t(k.source + 1) * 0x9E3779B97F4A7C15ull;
            for (std::size_t v : {std::size_t(k.level), std::size_t(k.x), std::size_t(k.y), std::size_t(k.z)})
                h ^= v + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
            return h;
        }
    };
    static constexpr int CELLS = -1;
    static constexpr std::size_t SHARDS = 64;
    // Compared values of a source in a voxel: their count, the source's sum of greys and the
    // sum of their cells' pooled means in units of 1 / FIXED. Integer sums do not depend on the
    // order in which the cells are added, so neither do the gains (nor the images on the
    // thread count).
    static constexpr double FIXED = 65536.0;
    struct Match {
        std::int64_t count = 0, sourceSum = 0, targetSum = 0;
        double gain() const { return sourceSum > 0 ? double(targetSum) / FIXED / double(sourceSum) : 1.0; }
    };
    struct Shard {
        mutable std::mutex mutex;
        std::unordered_map<Key, Moments, KeyHash> moments;
    };

    void add(const Key& key, const Moments& m);
    Moments find(const Key& key) const;
    Match findMatch(const Key& key) const;

    int levels_;
    std::array<Shard, SHARDS> shards_;
    std::unordered_map<Key, Match, KeyHash> matches_;  // written only by calculateTargetColorStatistics
};

}  // namespace Ux
