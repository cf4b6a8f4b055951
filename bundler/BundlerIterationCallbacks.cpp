#include "ambula/bundler/BundlerIterationCallbacks.h"

#include <algorithm>
#include <cmath>

#include "ambula/foundation/CheckedLookup.h"
#include "ambula/foundation/StatisticVal.h"

namespace Ux::Ambula::BundlerIterationCallbacks {

namespace {

// The rotation angle of live * conj(snapshot), in [0, pi].
double rotationChange(const TrafoT<double>& live, const TrafoT<double>& snapshot) {
    const Eigen::Quaterniond conj(snapshot.rotation.w(), -snapshot.rotation.x(), -snapshot.rotation.y(),
                                  -snapshot.rotation.z());
    const Eigen::Quaterniond r = TrafoT<double>::multiply(live.rotation, conj);
    return 2.0 * std::atan2(r.vec().norm(), std::abs(r.w()));
}

double quantile(Ux::StatisticValLimitsSet<double>& values, double fraction) {
    values.calculate();
    return values.getQuantile(fraction);
}

// Whether the poses moved by more than the thresholds (at the quantile `fraction` of the
// per-node changes). A change that is not a number counts as a change: a solve whose poses
// became NaN has not converged.
template <class Live, class PoseOf>
bool trajectoryChanged(const Live& live, const std::map<long long, TrafoT<double>>& snapshot, PoseOf poseOf,
                       double fraction, double translationThreshold, double rotationThreshold) {
    bool notANumber = false;
    const auto add = [&notANumber](Ux::StatisticValLimitsSet<double>& values, double change) {
        notANumber |= std::isnan(change);
        values.add(change);
    };
    Ux::StatisticValLimitsSet<double> translations(0, 0, 0, 0, 0);
    for (const auto& entry : live)
        add(translations, (poseOf(entry.second).translation - checkedAt(snapshot, entry.first).translation).norm());
    const double qt = quantile(translations, fraction);

    Ux::StatisticValLimitsSet<double> rotations(0, 0, 0, 0, 0);
    for (const auto& entry : live)
        add(rotations, rotationChange(poseOf(entry.second), checkedAt(snapshot, entry.first)));
    const double qr = quantile(rotations, fraction);

    return notANumber || !(qt <= translationThreshold) || !(qr <= rotationThreshold);
}

}  // namespace

SolverProgressAndCancelCallback::SolverProgressAndCancelCallback(std::shared_ptr<IProgress> progress_,
                                                                 std::shared_ptr<Ux::ICancelInfo> cancel_,
                                                                 int maxIterations_)
    : maxIterations(maxIterations_), progress(std::move(progress_)), cancel(std::move(cancel_)) {}

SolverProgressAndCancelCallback::~SolverProgressAndCancelCallback() {
    if (progress) progress->setProgress(100.0);
}

ceres::CallbackReturnType SolverProgressAndCancelCallback::operator()(const ceres::IterationSummary& summary) {
    if (progress) {
        const double percent =
            maxIterations > 0 ? static_cast<double>(summary.iteration) / maxIterations * 100.0 : 100.0;
        progress->setProgress(std::min(percent, 100.0));
    }
    if (cancel && cancel->isCancelled()) return ceres::SOLVER_ABORT;
    return ceres::SOLVER_CONTINUE;
}

TrajectoryChangeCallback::TrajectoryChangeCallback(double fraction_, double translationThreshold_,
                                                   double rotationThreshold_, Nodes& nodes)
    : liveNodes(&nodes), snapshot(nodes), translationThreshold(translationThreshold_),
      rotationThreshold(rotationThreshold_), fraction(fraction_) {}

ceres::CallbackReturnType TrajectoryChangeCallback::operator()(const ceres::IterationSummary& summary) {
    if (summary.iteration < 5 || !summary.step_is_successful) return ceres::SOLVER_CONTINUE;
    const auto pose = [](const TrafoT<double>& p) -> const TrafoT<double>& { return p; };
    if (trajectoryChanged(*liveNodes, snapshot, pose, fraction, translationThreshold, rotationThreshold)) {
        snapshot = *liveNodes;
        return ceres::SOLVER_CONTINUE;
    }
    return ceres::SOLVER_TERMINATE_SUCCESSFULLY;
}

namespace {
std::map<long long, TrafoT<double>> posesOf(const LoopClosingTrajectoryChangeCallback::Nodes& nodes) {
    std::map<long long, TrafoT<double>> poses;
    for (const auto& entry : nodes) poses.emplace(entry.first, entry.second.pose);
    return poses;
}
}  // namespace

LoopClosingTrajectoryChangeCallback::LoopClosingTrajectoryChangeCallback(double fraction_,
                                                                         double translationThreshold_,
                                                                         double rotationThreshold_, Nodes& nodes)
    : liveNodes(&nodes), snapshot(posesOf(nodes)), translationThreshold(translationThreshold_),
      rotationThreshold(rotationThreshold_), fraction(fraction_) {}

ceres::CallbackReturnType LoopClosingTrajectoryChangeCallback::operator()(const ceres::IterationSummary& summary) {
    if (summary.iteration < 5 || !summary.step_is_successful) return ceres::SOLVER_CONTINUE;
    const auto pose = [](const BundlerVariables::LoopClosingNode& n) -> const TrafoT<double>& { return n.pose; };
    if (trajectoryChanged(*liveNodes, snapshot, pose, fraction, translationThreshold, rotationThreshold)) {
        snapshot = posesOf(*liveNodes);
        return ceres::SOLVER_CONTINUE;
    }
    return ceres::SOLVER_TERMINATE_SUCCESSFULLY;
}

}  // namespace Ux::Ambula::BundlerIterationCallbacks
