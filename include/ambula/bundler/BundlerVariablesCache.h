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

#include <ceres/evaluation_callback.h>

#include "ambula/foundation/InterpolatedPoseInterval.h"
#include "ambula/foundation/TrafoT.h"

namespace Ux::Ambula {

class BundlerVariables;

class BundlerVariablesCache {
public:
    using int64 = long long;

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
    // or t lies before the first key: null then.
    const InterpolatedPoseInterval_TimeInt* getPoseInterpolationCache(int64 t) const;
    ceres::EvaluationCallback* getUpdateCallback() const { return updateCallback.get(); }

    // Brings every entry up to date with the pose variables.
    void update();
    std::size_t size() const { return poseInterpolationCache.size(); }

private:
    void createPoseInterpolationCache(BundlerVariables& variables);

    std::map<int64, PoseInterpolationCacheEntry> poseInterpolationCache;
    std::unique_ptr<CacheUpdaterCallback> updateCallback;
};

}  // namespace Ux::Ambula
