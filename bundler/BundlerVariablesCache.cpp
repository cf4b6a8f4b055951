/*
 * Keeps interpolation intervals between neighbouring trajectory nodes so that lookups by time can
 * share them. In packed mode the entries are built up front from the loop-closing nodes; otherwise
 * a lookup creates them on demand. The first lookup of an entry refreshes it and registers it in
 * usedEntries, and from then on the evaluation callback refreshes the registered entries at each
 * new evaluation point. Entries point at poses inside the variables, so those must outlive the
 * cache and keep their addresses.
 */
#include "ambula/bundler/BundlerVariablesCache.h"

#include <iterator>
#include <set>

#include "ambula/bundler/BundlerVariables.h"

namespace Ux::Ambula {

void BundlerVariablesCache::CacheUpdaterCallback::PrepareForEvaluation(bool, bool newEvaluationPoint) {
    // The intervals depend on the poses alone, so another evaluation at the same point reuses
    // them, whether or not it asks for Jacobians.
    if (newEvaluationPoint) cache_->update();
}

BundlerVariablesCache::BundlerVariablesCache(BundlerVariables& variables)
    : variables_(&variables), updateCallback(std::make_unique<CacheUpdaterCallback>(this)) {
    createPoseInterpolationCache(variables);
}

BundlerVariablesCache::~BundlerVariablesCache() = default;

void BundlerVariablesCache::createPoseInterpolationCache(BundlerVariables& variables) {
    poseInterpolationCache.clear();
    // usedEntries points into the map just cleared, so the two have to be emptied together.
    usedEntries.clear();

    // Unpacked: one entry per node interval, made when a term first asks for it.
    if (!variables.nodes.empty()) return;

    // Packed: one entry per pair of consecutive packed nodes, over the loop-closing poses
    // that correct them. Entries that bridge into the next loop-closing interval (made for
    // a loop-closing node's last packed node, keyed at the next loop-closing time) give way
    // to an entry made for a packed node at that key.
    const auto entry = [](int64 nodeStart, int64 nodeEnd, const std::pair<const int64, TrafoT<double>>& a,
                          const std::pair<const int64, TrafoT<double>>& b, const TrafoT<double>& lower,
                          const TrafoT<double>& upper) {
        return Slot{PoseInterpolationCacheEntry{
            InterpolatedPoseInterval_TimeInt(nodeStart, nodeEnd, a.first, b.first, a.second, b.second), &lower,
            &upper}};
    };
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
                poseInterpolationCache.emplace(a->first,
                                               entry(j->first, next->first, *a, *b, j->second.pose, next->second.pose));
                continue;
            }
            if (next->second.nodes.empty()) continue;
            const auto& e = *next->second.nodes.begin();
            if (bridgeKeys.erase(a->first)) poseInterpolationCache.erase(a->first);
            poseInterpolationCache.emplace(a->first,
                                           entry(j->first, next->first, *a, e, j->second.pose, next->second.pose));
            // With loop-closing nodes at 0, 100 and 200, and packed nodes 60 (last under 0) and
            // 120 (first under 100), the pair 60 to 120 gets key 60 for times before 100 and key
            // 100 for times from 100 on, the latter corrected by the poses at 100 and 200.
            if (afterNext != lc.end() && poseInterpolationCache
                                             .emplace(next->first, entry(next->first, afterNext->first, *a, e,
                                                                         next->second.pose, afterNext->second.pose))
                                             .second)
                bridgeKeys.insert(next->first);
        }
    }
}

void BundlerVariablesCache::update() {
    for (PoseInterpolationCacheEntry* entry : usedEntries) entry->interval.update(*entry->lowerPose, *entry->upperPose);
}

std::size_t BundlerVariablesCache::size() const {
    const auto& nodes = variables_->nodes;
    // Counts the possible intervals, not the entries made so far: four nodes give 3 even before
    // the first lookup.
    if (!nodes.empty()) return nodes.size() - 1;
    return poseInterpolationCache.size();
}

BundlerVariablesCache::Slot* BundlerVariablesCache::findSlot(int64 t) const {
    const auto& nodes = variables_->nodes;
    if (nodes.empty()) {
        const auto after = poseInterpolationCache.upper_bound(t);
        if (after == poseInterpolationCache.begin() || after == poseInterpolationCache.end()) return nullptr;
        return &std::prev(after)->second;
    }
    // The keys are the node times but the last; the last key's interval is not served.
    if (nodes.size() < 3) return nullptr;
    // Nodes at 0, 10, 20 and 30 give a last key of 20, so times from 0 up to but not including 20
    // are served.
    const auto lastKey = std::prev(nodes.end(), 2);
    if (t < nodes.begin()->first || t >= lastKey->first) return nullptr;
    const auto a = std::prev(nodes.upper_bound(t));
    const auto b = std::next(a);
    const auto found = poseInterpolationCache.find(a->first);
    if (found != poseInterpolationCache.end()) return &found->second;
    // The nodes' own poses act as lower and upper pose here, so the packed poses are plain
    // identity.
    const TrafoT<double> identity;
    return &poseInterpolationCache
                .emplace(a->first, Slot{PoseInterpolationCacheEntry{
                                       InterpolatedPoseInterval_TimeInt(a->first, b->first, -1, -1, identity, identity),
                                       &a->second, &b->second}})
                .first->second;
}

const InterpolatedPoseInterval_TimeInt* BundlerVariablesCache::getPoseInterpolationCache(int64 t) const {
    Slot* slot = findSlot(t);
    if (!slot) return nullptr;
    // update() passes over entries that were not looked up yet, so the interval may lag behind the
    // poses until this first refresh.
    if (!slot->used) {
        slot->entry.interval.update(*slot->entry.lowerPose, *slot->entry.upperPose);
        slot->used = true;
        usedEntries.push_back(&slot->entry);
    }
    return &slot->entry.interval;
}

}  // namespace Ux::Ambula
