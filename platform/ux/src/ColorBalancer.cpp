/*
 * Evens out brightness differences between scan sources by scaling the colours of their points.
 * Statistics are first gathered per voxel with computeScanSourceColorStatistics(), then
 * calculateTargetColorStatistics() compares each source with what the other sources saw in the
 * same places, and performColorBalancing() applies the resulting gains, blended over neighbouring
 * voxels. The steps must run in that order, since the gains come only from the second. The moments
 * lie in shards with a mutex each, but matches_ has no lock, so the second step must not overlap
 * with anything that reads gains.
 */
#include "ux/ColorBalancer.h"

#include <algorithm>
#include <cmath>

namespace Ux {

namespace {

// The moments of one voxel's points, cell by cell.
struct Accumulate : Kv_1_1::GeneralVisitor<const CompactScanPt&> {
    unsigned cells;
    std::vector<ColorBalancer::Moments> moments;
    explicit Accumulate(unsigned cells_) : cells(cells_), moments(std::size_t(cells_) * cells_ * cells_) {}

    // With 4 cells from 0 to 2, p = 1.5 gives cell 3; p = 2 gives 4, which is clamped to 3.
    // Positions below lo, and the NaN from an empty range with p at lo, fail the test and go to
    // cell 0.
    unsigned cellOf(double p, double lo, double hi) const {
        const double f = std::floor((p - lo) / (hi - lo) * cells);
        return f > 0.0 ? static_cast<unsigned>(std::min<double>(f, cells - 1)) : 0u;
    }
    int visit(const CompactScanPt& p) override {
        const BoundingBoxTemplate<double>& box = p.getBox();
        const Kv_1_1::Vec3d<double>& x = p.getPosition();
        const unsigned i = cellOf(x.x, box.minimum.x, box.maximum.x), j = cellOf(x.y, box.minimum.y, box.maximum.y),
                       k = cellOf(x.z, box.minimum.z, box.maximum.z);
        // x runs fastest, then y, then z; computeScanSourceColorStatistics() takes the index apart
        // in the same order.
        ColorBalancer::Moments& m = moments[(std::size_t(k) * cells + j) * cells + i];
        // Only the red channel is measured, although the gain is later applied to three channels.
        const double v = p.getColor4dub().r;
        ++m.count;
        m.sum += v;
        m.sumSq += v * v;
        return 0;
    }
};

}  // namespace

double ColorBalancer::Moments::deviation() const {
    if (count <= 0) return 0.0;
    const double m = mean();
    // Mean of the squares less the square of the mean: values 10 and 20 give 250 - 225 = 25, so 5.
    // Rounding can push the difference slightly below zero, hence the max.
    return std::sqrt(std::max(0.0, sumSq / double(count) - m * m));
}

ColorBalancer::ColorBalancer(int levels) : levels_(std::max(1, levels)) {}

void ColorBalancer::add(const Key& key, const Moments& m) {
    // The same hash picks the shard here and in find(). Threads wait for each other only when
    // their keys fall into the same shard.
    Shard& shard = shards_[KeyHash()(key) % SHARDS];
    std::lock_guard<std::mutex> lock(shard.mutex);
    Moments& into = shard.moments[key];
    into.count += m.count;
    into.sum += m.sum;
    into.sumSq += m.sumSq;
}

ColorBalancer::Moments ColorBalancer::find(const Key& key) const {
    const Shard& shard = shards_[KeyHash()(key) % SHARDS];
    std::lock_guard<std::mutex> lock(shard.mutex);
    const auto it = shard.moments.find(key);
    return it == shard.moments.end() ? Moments{} : it->second;
}

ColorBalancer::Match ColorBalancer::findMatch(const Key& key) const {
    const auto it = matches_.find(key);
    return it == matches_.end() ? Match{} : it->second;
}

ColorBalancer::Moments ColorBalancer::sourceMoments(int source, int level,
                                                    const Kv_1_1::SVec3d<unsigned int>& key) const {
    // Each level halves the resolution, so a voxel's key is shifted by the level: key 13 lies in
    // voxel 3 at level 2.
    return find(Key{source, level, key.x >> level, key.y >> level, key.z >> level});
}

double ColorBalancer::sourceGain(int source, int level, const Kv_1_1::SVec3d<unsigned int>& key) const {
    const Match m = findMatch(Key{source, level, key.x >> level, key.y >> level, key.z >> level});
    // Too few compared values give a gain of 1.0, which leaves colours unchanged.
    return m.count >= MIN_SAMPLES ? m.gain() : 1.0;
}

int ColorBalancer::computeScanSourceColorStatistics(const Kv_1_1::SVec3d<unsigned int>& key, unsigned int D,
                                                    double cellUnitSize, int source,
                                                    const StatisticsFunction& statistics) {
    // Negative sources are refused because -1 marks the pooled target records.
    if (key.x >= D || key.y >= D || key.z >= D || source < 0 || !statistics) return RESULT_FAILED;
    (void)cellUnitSize;  // voxel sizes come with the points' boxes
    // Points are summed locally first, so the shards are locked once per record and not once per
    // point, and a failing callback leaves the shared records untouched.
    Accumulate accumulate(SUBCELLS);
    if (statistics(accumulate) != 0) return RESULT_FAILED;
    Moments voxel;
    for (std::size_t c = 0; c < accumulate.moments.size(); ++c) {
        const Moments& m = accumulate.moments[c];
        // Empty cells get no record, so a cell's record means that the source really saw it; the
        // target calculation counts sources on that basis.
        if (m.count == 0) continue;
        voxel.count += m.count;
        voxel.sum += m.sum;
        voxel.sumSq += m.sumSq;
        // Inverse of the index in Accumulate::visit(). With 4 cells per axis, c = 27 gives i = 3,
        // j = 2, k = 1.
        const unsigned i = unsigned(c % SUBCELLS), j = unsigned(c / SUBCELLS % SUBCELLS),
                       k = unsigned(c / (SUBCELLS * SUBCELLS));
        add(Key{source, CELLS, key.x * SUBCELLS + i, key.y * SUBCELLS + j, key.z * SUBCELLS + k}, m);
    }
    if (voxel.count == 0) return RESULT_OK;
    for (int level = 0; level < levels_; ++level)
        add(Key{source, level, key.x >> level, key.y >> level, key.z >> level}, voxel);
    return RESULT_OK;
}

void ColorBalancer::calculateTargetColorStatistics() {
    // Pools the sources per voxel and level into the target records (source -1).
    std::vector<std::pair<Key, Moments>> pooled, cells;
    // The records are copied out and added only after the loop, because add() locks a shard itself
    // and would insert into the map being walked.
    for (Shard& shard : shards_) {
        std::lock_guard<std::mutex> lock(shard.mutex);
        for (auto it = shard.moments.begin(); it != shard.moments.end();) {
            if (it->first.source == -1) {
                it = shard.moments.erase(it);  // a repeated call starts afresh
                continue;
            }
            Key k = it->first;
            if (k.level == CELLS) {
                cells.emplace_back(k, it->second);
            } else {
                k.source = -1;
                pooled.emplace_back(k, it->second);
            }
            ++it;
        }
    }
    for (const auto& [k, m] : pooled) add(k, m);
    // The target of a cell: the mean of the means of the sources that saw it, each source
    // counting once however many of its points fell there.
    struct CellTarget {
        // Whole-number sums do not depend on the order in which the cells arrive, as sums of
        // doubles can.
        std::int64_t sources = 0, meanSum = 0;  // meanSum in units of 1 / FIXED
    };
    std::unordered_map<Key, CellTarget, KeyHash> targets;
    for (const auto& [k, m] : cells) {
        CellTarget& t = targets[Key{-1, CELLS, k.x, k.y, k.z}];
        ++t.sources;
        t.meanSum += static_cast<std::int64_t>(std::llround(m.mean() * FIXED));
    }
    // Each source against the target, over the cells some other source saw as well.
    matches_.clear();
    for (const auto& [k, s] : cells) {
        const CellTarget& t = targets.at(Key{-1, CELLS, k.x, k.y, k.z});
        // A cell seen by a single source would only be compared with itself.
        if (t.sources < 2) continue;
        // What the source's points would sum to at the target mean. Ten points of mean 100 in a
        // cell whose other source has mean 200 give a target sum of 1500, against a source sum of
        // 1000. targetSum is in units of 1 / FIXED, sourceSum is not.
        const auto targetSum =
            static_cast<std::int64_t>(std::llround(double(s.count) * double(t.meanSum) / double(t.sources)));
        const auto sourceSum = static_cast<std::int64_t>(std::llround(s.sum));
        for (int level = 0; level < levels_; ++level) {
            // Dividing by SUBCELLS turns the cell key back into the voxel key, which is then
            // shifted to the level.
            Match& m = matches_[Key{k.source, level, (k.x / SUBCELLS) >> level, (k.y / SUBCELLS) >> level,
                                    (k.z / SUBCELLS) >> level}];
            m.count += s.count;
            m.sourceSum += sourceSum;
            m.targetSum += targetSum;
        }
    }
}

int ColorBalancer::performColorBalancing(const Kv_1_1::SVec3d<unsigned int>& key, unsigned int D, int source,
                                         double gaussianMean, double gaussianStdDev,
                                         const BalancingFunction& smoothing) const {
    if (key.x >= D || key.y >= D || key.z >= D || source < 0 || !smoothing) return RESULT_FAILED;
    // The finest level where the source has enough values compared in the voxel itself.
    int level = -1;
    // Level 0 is the finest. If no level qualifies, level stays -1, no neighbours are gathered and
    // the points keep their colours.
    for (int l = 0; l < levels_ && level < 0; ++l)
        if (findMatch(Key{source, l, key.x >> l, key.y >> l, key.z >> l}).count >= MIN_SAMPLES) level = l;

    struct Neighbour {
        double gain = 1.0;
        double cx = 0.0, cy = 0.0, cz = 0.0;  // centre in key units of the level
    };
    std::vector<Neighbour> neighbours;
    if (level >= 0) {
        // Signed, so that a neighbour below 0 comes out as -1 and can be rejected instead of
        // wrapping round.
        const long long kx = key.x >> level, ky = key.y >> level, kz = key.z >> level;
        // The last key at this level: with D = 10 and level 2, 9 >> 2 = 2.
        const long long top = (static_cast<long long>(D) - 1) >> level;
        for (long long dx = -1; dx <= 1; ++dx)
            for (long long dy = -1; dy <= 1; ++dy)
                for (long long dz = -1; dz <= 1; ++dz) {
                    const long long x = kx + dx, y = ky + dy, z = kz + dz;
                    if (x < 0 || y < 0 || z < 0 || x > top || y > top || z > top) continue;
                    const Match m = findMatch(Key{source, level, unsigned(x), unsigned(y), unsigned(z)});
                    // A neighbour with few samples, or one that is black throughout, has no usable
                    // ratio and is left out of the blend.
                    if (m.count < MIN_SAMPLES || m.sourceSum <= 0) continue;
                    Neighbour n;
                    n.gain = m.gain();
                    n.cx = double(x) + 0.5;
                    n.cy = double(y) + 0.5;
                    n.cz = double(z) + 0.5;
                    neighbours.push_back(n);
                }
    }
    // The deviation is a divisor in the weight, so a value that is not positive is replaced by 1.
    const double deviation = gaussianStdDev > 0.0 ? gaussianStdDev : 1.0;

    struct Balance : CompactScanPtVisitor {
        const std::vector<Neighbour>* neighbours = nullptr;
        Kv_1_1::SVec3d<unsigned int> key;
        int level = 0;
        double mean = 0.0, deviation = 1.0;

        int visit(CompactScanPt& p) override {
            if (neighbours->empty()) return 0;
            const BoundingBoxTemplate<double>& box = p.getBox();
            // The extent in x serves for all three axes, so the boxes are taken to be cubes.
            const double size = box.maximum.x - box.minimum.x;
            if (!(size > 0.0)) return 0;
            // The point in key units of the level: its level-0 key plus its offset in the voxel.
            const double levelScale = double(1LL << level);
            // Key 5 at level 1 with the point in mid-voxel gives (5 + 0.5) / 2 = 2.75, which is
            // 0.25 from the centre 2.5 of voxel 2.
            const double u[3] = {(key.x + (p.getPosition().x - box.minimum.x) / size) / levelScale,
                                 (key.y + (p.getPosition().y - box.minimum.y) / size) / levelScale,
                                 (key.z + (p.getPosition().z - box.minimum.z) / size) / levelScale};
            double weights = 0.0, gain = 0.0;
            for (const Neighbour& n : *neighbours) {
                const double d = std::sqrt((u[0] - n.cx) * (u[0] - n.cx) + (u[1] - n.cy) * (u[1] - n.cy) +
                                           (u[2] - n.cz) * (u[2] - n.cz));
                // The weight peaks where the distance equals mean. Distances are in voxels of the
                // chosen level, so the same deviation reaches further in space on a coarser level.
                const double w = std::exp(-(d - mean) * (d - mean) / (2.0 * deviation * deviation));
                weights += w;
                gain += w * n.gain;
            }
            // Far from the peak all weights can underflow to zero; the colour is then kept rather
            // than divided by zero.
            if (!(weights > 0.0)) return 0;
            gain /= weights;
            const Kv_1_1::Color4d<unsigned char> in = p.getColor4dub();
            Kv_1_1::Color4d<unsigned char> result = in;
            // One gain for the first three channels keeps their proportions until one is clamped:
            // 200 at gain 1.5 gives 300, stored as 255. The fourth channel is not touched.
            for (int ch = 0; ch < 3; ++ch)
                result[ch] = static_cast<unsigned char>(std::clamp(std::lround(in[ch] * gain), 0L, 255L));
            p.setColor4dub(result);
            return 0;
        }
    };
    Balance balance;
    balance.neighbours = &neighbours;
    balance.key = key;
    // A level of -1 would be an invalid shift count in visit().
    balance.level = std::max(level, 0);
    balance.mean = gaussianMean;
    balance.deviation = deviation;
    return smoothing(balance) == 0 ? RESULT_OK : RESULT_FAILED;
}

}  // namespace Ux
