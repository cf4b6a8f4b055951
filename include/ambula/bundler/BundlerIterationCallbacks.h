#pragma once
// Iteration callbacks of every bundle-adjustment solve: one reports progress and stops the
// solve on cancel; the other two end the solve successfully once the trajectory no longer
// moves: a high quantile of the per-node changes since the last iteration that still
// changed the trajectory stays below both thresholds.

#include <map>
#include <memory>
#include <vector>

#include <ceres/iteration_callback.h>

#include "ambula/bundler/BundlerVariables.h"
#include "core/CancelInfo.h"
#include "core/Progress.h"

namespace Ux::Ambula::BundlerIterationCallbacks {

class SolverProgressAndCancelCallback : public ceres::IterationCallback {
public:
    SolverProgressAndCancelCallback(std::shared_ptr<IProgress> progress, std::shared_ptr<Ux::ICancelInfo> cancel,
                                    int maxIterations);
    // Reports 100 when the solve is over.
    ~SolverProgressAndCancelCallback() override;
    ceres::CallbackReturnType operator()(const ceres::IterationSummary& summary) override;

private:
    int maxIterations;
    std::shared_ptr<IProgress> progress;
    std::shared_ptr<Ux::ICancelInfo> cancel;
};

class TrajectoryChangeCallback : public ceres::IterationCallback {
public:
    using Nodes = std::map<long long, TrafoT<double>>;
    TrajectoryChangeCallback(double fraction, double translationThreshold, double rotationThreshold, Nodes& nodes);
    ceres::CallbackReturnType operator()(const ceres::IterationSummary& summary) override;

    // For a solve that can move only the nodes at these times (increasing; times that are no
    // node are skipped): every later check measures those alone and counts every other node
    // with its change of now, which it keeps while it does not move. The quantiles are
    // those of measuring every node. Call before the solve.
    void watchOnly(const std::vector<long long>& times);

private:
    Nodes* liveNodes;
    Nodes snapshot;
    double translationThreshold;
    double rotationThreshold;
    double fraction;
    std::vector<double> translationChanges, rotationChanges;  // scratch of every check
    // Set by watchOnly: the watched nodes, and the changes of all others, sorted, without
    // those that are not a number (which alone make every check count as a change).
    struct Watched {
        const TrafoT<double>* live;
        TrafoT<double>* snapshot;
    };
    bool watchingSome = false;
    std::vector<Watched> watched;
    std::vector<double> unwatchedTranslationChanges, unwatchedRotationChanges;
    bool unwatchedNotANumber = false;
};

class LoopClosingTrajectoryChangeCallback : public ceres::IterationCallback {
public:
    using Nodes = std::map<long long, BundlerVariables::LoopClosingNode>;
    LoopClosingTrajectoryChangeCallback(double fraction, double translationThreshold, double rotationThreshold,
                                        Nodes& nodes);
    ceres::CallbackReturnType operator()(const ceres::IterationSummary& summary) override;

private:
    Nodes* liveNodes;
    std::map<long long, TrafoT<double>> snapshot;
    double translationThreshold;
    double rotationThreshold;
    double fraction;
    std::vector<double> translationChanges, rotationChanges;  // scratch of every check
};

}  // namespace Ux::Ambula::BundlerIterationCallbacks
