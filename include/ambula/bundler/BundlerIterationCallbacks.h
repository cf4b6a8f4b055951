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
    // Restricts the measure to the nodes flagged, one flag per node in time order (all nodes
    // by default): a step that holds most of the trajectory, or solves only a stretch of it,
    // measures the nodes it can move, so that the nodes it cannot move do not count as
    // settled ones; each check then reads only those. Call before the solve. Fails with
    // std::invalid_argument when the count differs from the nodes'.
    void measureOnly(const std::vector<bool>& measure);

private:
    Nodes* liveNodes;
    Nodes snapshot;
    double translationThreshold;
    double rotationThreshold;
    double fraction;
    std::vector<double> translationChanges, rotationChanges;  // scratch of every check
    // Set by measureOnly: the measured nodes' live and snapshot poses.
    struct Measured {
        const TrafoT<double>* live;
        TrafoT<double>* snapshot;
    };
    bool measuringSome = false;
    std::vector<Measured> measured;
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
