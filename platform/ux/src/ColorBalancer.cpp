#include "ux/ColorBalancer.h"

#include <algorithm>
#include <cmath>

namespace Ux {

namespace {

struct Accumulate : Kv_1_1::GeneralVisitor<const CompactScanPt&> {
    ColorBalancer::Moments moments;
    int visit(const CompactScanPt& p) override {
        const double v = p.getColor4dub().r;
        ++moments.count;
        moments.sum += v;
        moments.sumSq += v * v;
        return 0;
    }
};

}  // namespace

double ColorBalancer::Moments::deviation() const {
    if (count <= 0) return 0.0;
    const double m = mean();
    return std::sqrt(std::max(0.0, sumSq / double(count) - m * m));
}

ColorBalancer::ColorBalancer(int levels) : levels_(std::max(1, levels)) {}

void ColorBalancer::add(const Key& key, const Moments& m) {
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

ColorBalancer::Moments ColorBalancer::sourceMoments(int source, int level,
                                                    const Kv_1_1::SVec3d<unsigned int>& key) const {
    return find(Key{source, level, key.x >> level, key.y >> level, key.z >> level});
}

int ColorBalancer::computeScanSourceColorStatistics(const Kv_1_1::SVec3d<unsigned int>& key, unsigned int D,
                                                    double cellUnitSize, int source,
                                                    const StatisticsFunction& statistics) {
    if (key.x >= D || key.y >= D || key.z >= D || source < 0 || !statistics) return RESULT_FAILED;
    (void)cellUnitSize;  // voxel sizes come with the points' boxes
    Accumulate accumulate;
    if (statistics(accumulate) != 0) return RESULT_FAILED;
    if (accumulate.moments.count == 0) return RESULT_OK;
    for (int level = 0; level < levels_; ++level)
        add(Key{source, level, key.x >> level, key.y >> level, key.z >> level}, accumulate.moments);
    return RESULT_OK;
}

void ColorBalancer::calculateTargetColorStatistics() {
    // Pools the sources per voxel and level into the target records (source -1).
    std::vector<std::pair<Key, Moments>> pooled;
    for (Shard& shard : shards_) {
        std::lock_guard<std::mutex> lock(shard.mutex);
        for (auto it = shard.moments.begin(); it != shard.moments.end();) {
            if (it->first.source == -1) {
                it = shard.moments.erase(it);  // a repeated call starts afresh
            } else {
                Key k = it->first;
                k.source = -1;
                pooled.emplace_back(k, it->second);
                ++it;
            }
        }
    }
    for (const auto& [k, m] : pooled) add(k, m);
}

int ColorBalancer::performColorBalancing(const Kv_1_1::SVec3d<unsigned int>& key, unsigned int D, int source,
                                         double gaussianMean, double gaussianStdDev,
                                         const BalancingFunction& smoothing) const {
    if (key.x >= D || key.y >= D || key.z >= D || source < 0 || !smoothing) return RESULT_FAILED;
    // The finest level with enough samples of the source and the target in the voxel itself.
    int level = -1;
    for (int l = 0; l < levels_ && level < 0; ++l) {
        if (sourceMoments(source, l, key).count >= MIN_SAMPLES && sourceMoments(-1, l, key).count >= MIN_SAMPLES)
            level = l;
    }

    struct Neighbour {
        double mapScale = 1.0, sourceMean = 0.0, targetMean = 0.0;
        double cx = 0.0, cy = 0.0, cz = 0.0;  // centre in key units of the level
    };
    std::vector<Neighbour> neighbours;
    if (level >= 0) {
        const long long kx = key.x >> level, ky = key.y >> level, kz = key.z >> level;
        const long long top = (static_cast<long long>(D) - 1) >> level;
        for (long long dx = -1; dx <= 1; ++dx)
            for (long long dy = -1; dy <= 1; ++dy)
                for (long long dz = -1; dz <= 1; ++dz) {
                    const long long x = kx + dx, y = ky + dy, z = kz + dz;
                    if (x < 0 || y < 0 || z < 0 || x > top || y > top || z > top) continue;
                    const Moments s = find(Key{source, level, unsigned(x), unsigned(y), unsigned(z)});
                    const Moments t = find(Key{-1, level, unsigned(x), unsigned(y), unsigned(z)});
                    if (s.count < MIN_SAMPLES || t.count < MIN_SAMPLES) continue;
                    Neighbour n;
                    n.sourceMean = s.mean();
                    n.targetMean = t.mean();
                    n.mapScale = s.deviation() > 0.0 ? t.deviation() / s.deviation() : 1.0;
                    n.cx = double(x) + 0.5;
                    n.cy = double(y) + 0.5;
                    n.cz = double(z) + 0.5;
                    neighbours.push_back(n);
                }
    }
    const double deviation = gaussianStdDev > 0.0 ? gaussianStdDev : 1.0;

    struct Balance : CompactScanPtVisitor {
        const std::vector<Neighbour>* neighbours = nullptr;
        Kv_1_1::SVec3d<unsigned int> key;
        int level = 0;
        double mean = 0.0, deviation = 1.0;

        int visit(CompactScanPt& p) override {
            if (neighbours->empty()) return 0;
            const BoundingBoxTemplate<double>& box = p.getBox();
            const double size = box.maximum.x - box.minimum.x;
            if (!(size > 0.0)) return 0;
            // The point in key units of the level: its level-0 key plus its offset in the voxel.
            const double levelScale = double(1LL << level);
            const double u[3] = {(key.x + (p.getPosition().x - box.minimum.x) / size) / levelScale,
                                 (key.y + (p.getPosition().y - box.minimum.y) / size) / levelScale,
                                 (key.z + (p.getPosition().z - box.minimum.z) / size) / levelScale};
            const Kv_1_1::Color4d<unsigned char> in = p.getColor4dub();
            double weights = 0.0;
            double out[3] = {0.0, 0.0, 0.0};
            for (const Neighbour& n : *neighbours) {
                const double d = std::sqrt((u[0] - n.cx) * (u[0] - n.cx) + (u[1] - n.cy) * (u[1] - n.cy) +
                                           (u[2] - n.cz) * (u[2] - n.cz));
                const double w = std::exp(-(d - mean) * (d - mean) / (2.0 * deviation * deviation));
                weights += w;
                for (int ch = 0; ch < 3; ++ch) out[ch] += w * (n.targetMean + (in[ch] - n.sourceMean) * n.mapScale);
            }
            if (!(weights > 0.0)) return 0;
            Kv_1_1::Color4d<unsigned char> result = in;
            for (int ch = 0; ch < 3; ++ch)
                result[ch] = static_cast<unsigned char>(std::clamp(std::lround(out[ch] / weights), 0L, 255L));
            p.setColor4dub(result);
            return 0;
        }
    };
    Balance balance;
    balance.neighbours = &neighbours;
    balance.key = key;
    balance.level = std::max(level, 0);
    balance.mean = gaussianMean;
    balance.deviation = deviation;
    return smoothing(balance) == 0 ? RESULT_OK : RESULT_FAILED;
}

}  // namespace Ux
