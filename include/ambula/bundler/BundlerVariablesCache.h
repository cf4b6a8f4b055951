#pragma once
// BundlerVariablesCache: the pose-interpolation data of every interval between consecutive
// pose variables of one BundlerVariables, refreshed once per evaluation point of the
// solver through a Ceres evaluation callback, so that the cost objects of one solve share
// it instead of differentiating the interpolation per residual.
//
// The cache holds raw pointers into the variables it was built over: they must outlive it
// and must not be restructured while it exists. In Ceres 2.1 the evaluation callback is
// fixed when the problem is built (ceres::Problem::Options::evaluation_callback): build the
// problem with getUpdateCallback() and build the cache over the variables before the
// solve starts; Ceres calls the callback before every evaluation.

#include <map>
#include <memory>
#include <vector>

#include <ceres/evaluation_callback.h>

#include "ambula/foundation/InterpolatedPoseInterval.h"
#include "ambula/foundation/Time.h"
#include "ambula/foundation/TrafoT.h"

namespace Ux::Ambula {

class BundlerVariables;

class BundlerVariablesCache {
public:
    using int64 = Ux::Ambula::int64;

    struct PoseInterpolationCacheEntry {
        InterpolatedPoseInterval_TimeInt interval;
        const TrafoT<double>* lowerPose;  // pose variable at the interval's start
        const TrafoT<double>* upperPose;  // pose variable at its end
    };

    class CacheUpdaterCallback : public ceres::EvaluationCallback {
    public:
        explicit CacheUpdaterCallback(BundlerVariablesCache* cache) : cache_(cache) {}
        // Refreshes every entry from the current pose values at a new evaluation point.
        void PrepareForEvaluation(bool evaluateJacobians, bool newEvaluationPoint) override;

    private:
        BundlerVariablesCache* cache_;
    };

    explicit BundlerVariablesCache(BundlerVariables& variables);
    BundlerVariablesCache(const BundlerVariablesCache&) = delete;
    BundlerVariablesCache& operator=(const BundlerVariablesCache&) = delete;
    ~BundlerVariablesCache();

    // The interval of the entry with the greatest key <= t, unless that is the last entry
    // or t lies before the first key: null then. The entry is made (over unpacked nodes)
    // and brought up to date when it is first asked for; from then on update() refreshes it.
    const InterpolatedPoseInterval_TimeInt* getPoseInterpolationCache(int64 t) const;
    ceres::EvaluationCallback* getUpdateCallback() const { return updateCallback.get(); }

    // Brings every entry that was asked for up to date with the pose variables: the others
    // serve no term.
    void update();
    // The number of entries the cache serves.
    std::size_t size() const;

private:
    void createPoseInterpolationCache(BundlerVariables& variables);
    struct Slot {
        PoseInterpolationCacheEntry entry;
        bool used = false;  // asked for by a term: kept up to date
    };
    Slot* findSlot(int64 t) const;

    const BundlerVariables* variables_;
    // Unpacked nodes: entries are made on demand; packed ones: all made at construction.
    mutable std::map<int64, Slot> poseInterpolationCache;
    mutable std::vector<PoseInterpolationCacheEntry*> usedEntries;  // in the order first asked for
    std::unique_ptr<CacheUpdaterCallback> updateCallback;
};

}  // namespace Ux::Ambula
