#include "ambula/bundler/BundlerVariablesCache.h"

#include <iterator>
#include <set>

#include "ambula/bundler/BundlerVariables.h"

namespace Ux::Ambula {

void BundlerVariablesCache::CacheUpdaterCallback::PrepareForEvaluation(bool, bool newEvaluationPoint) {
    if (newEvaluationPoint) cache_->update();
}

BundlerVariablesCache::BundlerVariablesCache(BundlerVariables& variables)
    : updateCallback(std::make_unique<CacheUpdaterCallback>(this)) {
    createPoseInterpolationCache(variables);
    update();
}

BundlerVariablesCache::~BundlerVariablesCache() = default;

void BundlerVariablesCache::createPoseInterpolationCache(BundlerVariables& variables) {
    poseInterpolationCache.clear();
    const TrafoT<double> identity;

    if (!variables.nodes.empty()) {
        for (auto a = variables.nodes.begin(), b = std::next(a); b != variables.nodes.end(); ++a, ++b)
            poseInterpolationCache.emplace(
                a->first, PoseInterpolationCacheEntry{
                              InterpolatedPoseInterval_TimeInt(a->first, b->first, -1, -1, identity, identity),
                              &a->second, &b->second});
        return;
    }

    // Packed: one entry per pair of consecutive packed nodes, over the loop-closing poses
    // that correct them. Entries that bridge into the next loop-closing interval (made for
    // a loop-closing node's last packed node, keyed at the next loop-closing time) give way
    // to an entry made for a packed node at that key.
    std::set<int64> bridgeKeys;
    auto& lc = variables.loopClosingNodes;
    for (auto j = lc.begin(); j != lc.end() && std::next(j) != lc.end(); ++j) {
        const auto next = std::next(j);
        const auto afterNext = std::next(next);
        const auto& packed = j->second.nodes;
        for (auto a = packed.begin(); a != packed.end(); ++a) {
            const auto b = std::next(a);
            if (b != packed.end()) {
                poseInterpolationCache.erase(a->first);
                bridgeKeys.erase(a->first);
                poseInterpolationCache.emplace(
                    a->first, PoseInterpolationCacheEntry{InterpolatedPoseInterval_TimeInt(j->first, next->first, a->first,
                                                                                          b->first, a->second, b->second),
                                                          &j->second.pose, &next->second.pose});
                continue;
            }
            if (next->second.nodes.empty()) continue;
            const auto& e = *next->second.nodes.begin();
            if (bridgeKeys.erase(a->first)) poseInterpolationCache.erase(a->first);
            poseInterpolationCache.emplace(
                a->first, PoseInterpolationCacheEntry{InterpolatedPoseInterval_TimeInt(j->first, next->first, a->first,
                                                                                      e.first, a->second, e.second),
                                                      &j->second.pose, &next->second.pose});
            if (afterNext != lc.end() &&
                poseInterpolationCache
                    .emplace(next->first,
                             PoseInterpolationCacheEntry{InterpolatedPoseInterval_TimeInt(next->first, afterNext->first,
                                                                                         a->first, e.first, a->second,
                                                                                         e.second),
                                                         &next->second.pose, &afterNext->second.pose})
                    .second)
                bridgeKeys.insert(next->first);
        }
    }
}

void BundlerVariablesCache::update() {
    for (auto& entry : poseInterpolationCache)
        entry.second.interval.update(*entry.second.lowerPose, *entry.second.upperPose);
}

const InterpolatedPoseInterval_TimeInt* BundlerVariablesCache::getPoseInterpolationCache(int64 t) const {
    const auto after = poseInterpolationCache.upper_bound(t);
    if (after == poseInterpolationCache.begin() || after == poseInterpolationCache.end()) return nullptr;
    return &std::prev(after)->second.interval;
}

}  // namespace Ux::Ambula
