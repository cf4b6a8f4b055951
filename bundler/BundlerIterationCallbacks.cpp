/*
 * Reports solver progress, aborts a cancelled solve, and ends a Ceres solve early once the
 * trajectory has nearly stopped moving. The convergence callbacks keep a snapshot of the poses
 * beside a pointer to the live ones; a check compares the two and either terminates or copies the
 * live poses into the snapshot. They therefore measure movement since the last refresh, not since
 * the previous iteration. The live nodes must outlive the callbacks, and the solve has to run with
 * update_state_every_iteration, since Ceres otherwise leaves the parameter blocks at their old
 * values during callbacks.
 */
#include "ambula/bundler/BundlerIterationCallbacks.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <vector>

#include "ambula/foundation/CheckedLookup.h"

namespace Ux::Ambula::BundlerIterationCallbacks {

namespace {

// The rotation angle of live * conj(snapshot), in [0, pi].
double rotationChange(const TrafoT<double>& live, const TrafoT<double>& snapshot) {
    const Eigen::Quaterniond conj(snapshot.rotation.w(), -snapshot.rotation.x(), -snapshot.rotation.y(),
                                  -snapshot.rotation.z());
    const Eigen::Quaterniond r = TrafoT<double>::multiply(live.rotation, conj);
    // The vector part has length sin(angle/2) and w is cos(angle/2), so atan2 stays accurate for
    // tiny angles where acos(w) would lose digits. The absolute value treats q and -q as the same
    // rotation and picks the shorter way round: a turn of 270 degrees yields 90.
    return 2.0 * std::atan2(r.vec().norm(), std::abs(r.w()));
}

// The quantile `fraction` of the values: the smallest k-th smallest value with
// fraction <= k / n (k counted from 1), the largest value when no k qualifies, 0 without
// values. Reorders the values.
double quantile(std::vector<double>& values, double fraction) {
    const std::size_t n = values.size();
    if (n == 0) return 0.0;
    const double inverse = 1.0 / static_cast<double>(n);
    const auto qualifies = [&](std::size_t k) { return fraction <= static_cast<double>(k) * inverse; };
    const double guess = std::ceil(fraction * static_cast<double>(n));
    // The ceiling is a first guess that rounding can put one off, so the two loops settle k
    // against the same test the definition uses. With 4 values and fraction 0.75, k becomes 3, the
    // third smallest; a fraction of 0 gives k = 1.
    std::size_t k = guess < 1.0 ? 1 : guess > static_cast<double>(n) ? n : static_cast<std::size_t>(guess);
    while (k > 1 && qualifies(k - 1)) --k;
    while (k < n && !qualifies(k)) ++k;
    const auto kth = values.begin() + static_cast<std::ptrdiff_t>(k - 1);
    // nth_element needs a strict ordering, so the callers must keep NaN out of the values.
    std::nth_element(values.begin(), kth, values.end());
    return *kth;
}

// The snapshot pose of a live node: the snapshot holds the same times in the same order,
// so it is walked alongside; a time it lacks is looked up (and fails as a missing key).
template <class Snapshot>
const TrafoT<double>& snapshotPose(const Snapshot& snapshot, typename Snapshot::const_iterator& at, long long time) {
    if (at == snapshot.end() || at->first != time) at = snapshot.find(time);
    const TrafoT<double>& pose = at == snapshot.end() ? checkedAt(snapshot, time) : at->second;
    ++at;
    return pose;
}

// Whether the poses moved by more than the thresholds (at the quantile `fraction` of the
// per-node changes). A change that is not a number counts as a change: a solve whose poses
// became NaN has not converged.
template <class Live, class PoseOf>
bool trajectoryChanged(const Live& live, const std::map<long long, TrafoT<double>>& snapshot, PoseOf poseOf,
                       double fraction, double translationThreshold, double rotationThreshold,
                       std::vector<double>& translations, std::vector<double>& rotations) {
    // NaN changes are flagged separately because they would break the ordering that quantile()
    // relies on; a single one decides the result.
    bool notANumber = false;
    translations.clear();
    rotations.clear();
    auto at = snapshot.begin();
    for (const auto& entry : live) {
        const TrafoT<double>& before = snapshotPose(snapshot, at, entry.first);
        const TrafoT<double>& now = poseOf(entry.second);
        const double moved = (now.translation - before.translation).norm();
        const double turned = rotationChange(now, before);
        notANumber |= std::isnan(moved) || std::isnan(turned);
        if (!std::isnan(moved)) translations.push_back(moved);
        if (!std::isnan(turned)) rotations.push_back(turned);
    }
    if (notANumber) return true;
    const double qt = quantile(translations, fraction);
    const double qr = quantile(rotations, fraction);
    // Written as a negated <= so that a NaN threshold also reports a change. Without nodes both
    // quantiles are 0, which counts as no change for thresholds of 0 or more.
    return !(qt <= translationThreshold) || !(qr <= rotationThreshold);
}

// Copies the live poses into the snapshot, which holds the same times.
template <class Live, class PoseOf>
void refresh(std::map<long long, TrafoT<double>>& snapshot, const Live& live, PoseOf poseOf) {
    // Matching times let the values be overwritten in place without reallocating map entries.
    // Otherwise the map is rebuilt, and the end hint keeps the insertions cheap because the times
    // arrive in ascending order.
    const bool sameTimes =
        snapshot.size() == live.size() && std::equal(snapshot.begin(), snapshot.end(), live.begin(),
                                                     [](const auto& a, const auto& b) { return a.first == b.first; });
    if (!sameTimes) {
        snapshot.clear();
        for (const auto& entry : live) snapshot.emplace_hint(snapshot.end(), entry.first, poseOf(entry.second));
        return;
    }
    auto to = snapshot.begin();
    for (const auto& entry : live) (to++)->second = poseOf(entry.second);
}

}  // namespace

SolverProgressAndCancelCallback::SolverProgressAndCancelCallback(std::shared_ptr<IProgress> progress_,
                                                                 std::shared_ptr<Ux::ICancelInfo> cancel_,
                                                                 int maxIterations_)
    : maxIterations(maxIterations_), progress(std::move(progress_)), cancel(std::move(cancel_)) {}

// Reports completion when the callback goes away, so the display reaches 100 also after an early
// stop or an abort.
SolverProgressAndCancelCallback::~SolverProgressAndCancelCallback() {
    if (progress) progress->setProgress(100.0);
}

ceres::CallbackReturnType SolverProgressAndCancelCallback::operator()(const ceres::IterationSummary& summary) {
    if (progress) {
        // The cast keeps the division from truncating to 0: iteration 5 of 20 gives 25. A limit of
        // 0 or less reports 100 instead of dividing by it.
        const double percent =
            maxIterations > 0 ? static_cast<double>(summary.iteration) / maxIterations * 100.0 : 100.0;
        progress->setProgress(std::min(percent, 100.0));
    }
    // Ceres reports an abort as a user failure, so a cancelled solve can be told apart from a
    // converged one.
    if (cancel && cancel->isCancelled()) return ceres::SOLVER_ABORT;
    return ceres::SOLVER_CONTINUE;
}

// Stores the address of nodes and copies the current poses, so the first check measures movement
// since construction.
TrajectoryChangeCallback::TrajectoryChangeCallback(double fraction_, double translationThreshold_,
                                                   double rotationThreshold_, Nodes& nodes)
    : liveNodes(&nodes), snapshot(nodes), translationThreshold(translationThreshold_),
      rotationThreshold(rotationThreshold_), fraction(fraction_) {}

// Restricts the checks to the flagged nodes, with the flags in time order. The stored pointers
// refer to entries of both maps, which stay put while values change but dangle once an entry is
// erased, so no node may be removed afterwards. With no flag set nothing is measured and, for
// non-negative thresholds, the first eligible check ends the solve.
void TrajectoryChangeCallback::measureOnly(const std::vector<bool>& measure) {
    if (measure.size() != liveNodes->size())
        throw std::invalid_argument("TrajectoryChangeCallback::measureOnly: one flag per node expected");
    measuringSome = true;
    measured.clear();
    auto at = snapshot.begin();
    auto flag = measure.begin();
    for (const auto& [t, live] : *liveNodes) {
        // The snapshot holds the same times in the same order: walked alongside.
        if (at == snapshot.end() || at->first != t) at = snapshot.find(t);
        TrafoT<double>& before = at == snapshot.end() ? checkedAt(snapshot, t) : at->second;
        ++at;
        if (*flag++) measured.push_back({&live, &before});
    }
}

ceres::CallbackReturnType TrajectoryChangeCallback::operator()(const ceres::IterationSummary& summary) {
    // A rejected step leaves the poses where they were, so measuring after it could pass for
    // convergence.
    if (summary.iteration < 5 || !summary.step_is_successful) return ceres::SOLVER_CONTINUE;
    if (measuringSome) {
        bool notANumber = false;
        translationChanges.clear();
        rotationChanges.clear();
        for (const Measured& node : measured) {
            const double moved = (node.live->translation - node.snapshot->translation).norm();
            const double turned = rotationChange(*node.live, *node.snapshot);
            notANumber |= std::isnan(moved) || std::isnan(turned);
            if (!std::isnan(moved)) translationChanges.push_back(moved);
            if (!std::isnan(turned)) rotationChanges.push_back(turned);
        }
        if (!notANumber && quantile(translationChanges, fraction) <= translationThreshold &&
            quantile(rotationChanges, fraction) <= rotationThreshold)
            return ceres::SOLVER_TERMINATE_SUCCESSFULLY;
        // Writes through the stored pointers instead of calling refresh(), whose rebuild would
        // destroy the map entries they point to.
        for (const Measured& node : measured) *node.snapshot = *node.live;
        return ceres::SOLVER_CONTINUE;
    }
    // The explicit reference return type avoids copying each pose out of the map.
    const auto pose = [](const TrafoT<double>& p) -> const TrafoT<double>& { return p; };
    if (trajectoryChanged(*liveNodes, snapshot, pose, fraction, translationThreshold, rotationThreshold,
                          translationChanges, rotationChanges)) {
        refresh(snapshot, *liveNodes, pose);
        return ceres::SOLVER_CONTINUE;
    }
    return ceres::SOLVER_TERMINATE_SUCCESSFULLY;
}

namespace {
// Reduces the loop-closing nodes to their own poses; the nodes packed inside them take no part in
// the convergence check.
std::map<long long, TrafoT<double>> posesOf(const LoopClosingTrajectoryChangeCallback::Nodes& nodes) {
    std::map<long long, TrafoT<double>> poses;
    for (const auto& entry : nodes) poses.emplace(entry.first, entry.second.pose);
    return poses;
}
}  // namespace

LoopClosingTrajectoryChangeCallback::LoopClosingTrajectoryChangeCallback(double fraction_, double translationThreshold_,
                                                                         double rotationThreshold_, Nodes& nodes)
    : liveNodes(&nodes), snapshot(posesOf(nodes)), translationThreshold(translationThreshold_),
      rotationThreshold(rotationThreshold_), fraction(fraction_) {}

ceres::CallbackReturnType LoopClosingTrajectoryChangeCallback::operator()(const ceres::IterationSummary& summary) {
    if (summary.iteration < 5 || !summary.step_is_successful) return ceres::SOLVER_CONTINUE;
    const auto pose = [](const BundlerVariables::LoopClosingNode& n) -> const TrafoT<double>& { return n.pose; };
    if (trajectoryChanged(*liveNodes, snapshot, pose, fraction, translationThreshold, rotationThreshold,
                          translationChanges, rotationChanges)) {
        refresh(snapshot, *liveNodes, pose);
        return ceres::SOLVER_CONTINUE;
    }
    return ceres::SOLVER_TERMINATE_SUCCESSFULLY;
}

}  // namespace Ux::Ambula::BundlerIterationCallbacks
