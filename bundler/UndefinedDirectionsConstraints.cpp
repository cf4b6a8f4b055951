// Undefined-directions constraints: smoothing of the direction uncertainties, their time
// windows, and the planes and point-on-plane terms that hold the platform along them.

#include "ambula/bundler/UndefinedDirectionsConstraints.h"

#include <cmath>
#include <limits>

#include "UndefinedDirectionsFilter.h"
#include "ambula/bundler/CostFunctionCreation.h"
#include "ambula/foundation/CheckedLookup.h"
#include "ambula/foundation/InternalError.h"
#include "ambula/foundation/Time.h"
#include "data/PlaneTarget.h"
#include "data/TimeConversion.h"

namespace Ux::Ambula {

namespace UndefinedDirections {

namespace {

// |a - b| in seconds, also where the difference does not fit a 64-bit integer.
double secondsBetween(long long a, long long b) {
    // The smaller time is subtracted from the larger, so the difference is never negative, and the
    // conversion to double comes after the subtraction, so large time stamps lose no ticks.
    const WideTime ticks = a > b ? timeDifference(a, b) : timeDifference(b, a);
    return static_cast<double>(ticks) / static_cast<double>(TimeConversion::timeResolution);
}

// Finds the entry with exactly this time, with no nearest match; function only names the caller in
// the error.
Uncertainties::const_iterator entryAt(const Uncertainties& uncertainties, long long time, const char* function) {
    const auto entry = uncertainties.find(time);
    if (entry == uncertainties.end())
        AMBULA_THROW_AS(function, Kv_1_1::String(L"Time must be entry in uncertainties."));
    return entry;
}

// The directions of an entry that are smoothed: all of them, or in ZTranslation mode the one
// with the largest |z| (the first of equal ones).
std::vector<DirectionUncertainty> candidates(const std::vector<DirectionUncertainty>& entry, BundlingMode mode) {
    if (mode != BundlingMode::ZTranslation) return entry;
    if (entry.empty())
        AMBULA_THROW_AS(
            "Ux::Ambula::UndefinedDirectionsConstraints::lowPassFilter",
            Kv_1_1::String(L"It is expected that there are at least three elements as basis vectors present."));
    const DirectionUncertainty* best = &entry.front();
    for (const DirectionUncertainty& d : entry)
        if (std::abs(d.direction.z()) > std::abs(best->direction.z())) best = &d;
    return {*best};
}

// The exp(-|t_k - t| / tau)-weighted mean of the projected uncertainties of the entries
// [first, last) along direction.
double weightedMean(Uncertainties::const_iterator first, Uncertainties::const_iterator last, long long time, double tau,
                    const Eigen::Vector3d& direction) {
    // The range must not be empty, or the result is 0/0. With uncertainties 2 at the time itself
    // and 4 one tau away, the weights are 1 and 0.368 and the mean is 3.47 / 1.37 = 2.54.
    double weighted = 0.0;
    double weights = 0.0;
    for (auto entry = first; entry != last; ++entry) {
        const double w = std::exp(-secondsBetween(entry->first, time) / tau);
        weighted += w * projectedUncertainty(entry->second, direction);
        weights += w;
    }
    return weighted / weights;
}

}  // namespace

// Root of the summed squares of each uncertainty's share along direction, so the sign of a
// direction does not matter and an empty entry gives 0. With 3 along x and 4 along y, direction
// (0.6, 0.8, 0) gives sqrt(1.8² + 3.2²) = 3.67.
double projectedUncertainty(const std::vector<DirectionUncertainty>& entry, const Eigen::Vector3d& direction) {
    double sum = 0.0;
    for (const DirectionUncertainty& d : entry) {
        const double along = d.direction.dot(direction) * d.uncertainty;
        sum += along * along;
    }
    return std::sqrt(sum);
}

std::vector<DirectionUncertainty> lowPassFilter(const Uncertainties& uncertainties, BundlingMode mode,
                                                const Param& param, long long time) {
    const auto self = entryAt(uncertainties, time, "Ux::Ambula::UndefinedDirectionsConstraints::lowPassFilter");
    // A time constant that is not positive smooths nothing: both ranges hold the entry alone.
    const bool smoothing = param.filterTimeConstant > 0.0;
    // Without smoothing tau only has to be non-zero: the entry's distance to itself is 0, so its
    // weight is 1 for any tau.
    const double tau = smoothing ? param.filterTimeConstant : 1.0;
    const long long reach = smoothing ? TimeConversion::convertToIntegerTime(2.0 * tau) : 0;

    // Backward [t - 2 tau, t), or the entry t alone when that holds no entry; forward
    // [t, t + 2 tau), which holds the entry t.
    const auto after = std::next(self);
    // With tau 0.5 s, time 1.0 s and entries at 0, 0.4, 1.0 and 1.8 s, the backward range holds 0
    // and 0.4, the forward range 1.0 and 1.8. The saturating arithmetic keeps the borders from
    // wrapping around near the ends of the time range.
    const auto backFirst = uncertainties.lower_bound(saturatingSubtract(time, reach));
    const auto backLast = backFirst == self ? after : self;
    auto forwardLast = uncertainties.lower_bound(saturatingAdd(time, reach));
    if (forwardLast == self) forwardLast = after;

    std::vector<DirectionUncertainty> kept;
    for (const DirectionUncertainty& candidate : candidates(self->second, mode)) {
        // The negated comparison also drops a NaN uncertainty.
        if (!(candidate.uncertainty >= param.minUncertainty)) continue;
        const double backward = weightedMean(backFirst, backLast, time, tau, candidate.direction);
        const double forward = weightedMean(self, forwardLast, time, tau, candidate.direction);
        // The smaller mean counts, so the uncertainty must be high on both sides of the time: 0.2
        // before and 0.9 after give 0.2.
        const double smoothed = std::min(backward, forward);
        if (smoothed >= param.minUncertainty) {
            DirectionUncertainty copy = candidate;
            // Only the magnitude is smoothed; the direction stays that of the entry itself.
            copy.uncertainty = smoothed;
            kept.push_back(copy);
        }
    }
    return kept;
}

// Widens the window from the entry to both sides while the uncertainty along direction exceeds the
// threshold. With values 0.1, 0.9, 0.8, 0.2, threshold 0.5 and time at the 0.9, it runs from the
// 0.1 entry to the 0.2 entry, so the borders are themselves well determined. At the ends of the
// map it stops at the first or last entry, even if that one is still high.
TimeWindow getInterpolationWindow(const Uncertainties& uncertainties, const Param& param, long long time,
                                  const Eigen::Vector3d& direction) {
    const auto self =
        entryAt(uncertainties, time, "Ux::Ambula::UndefinedDirectionsConstraints::getInterpolationWindow");
    const auto high = [&](Uncertainties::const_iterator entry) {
        return projectedUncertainty(entry->second, direction) > param.windowThreshold;
    };

    auto start = self;
    while (start != uncertainties.begin()) {
        --start;
        if (!high(start)) break;
    }
    auto end = self;
    while (std::next(end) != uncertainties.end() && high(end)) ++end;
    return TimeWindow(start->first, end->first);
}

}  // namespace UndefinedDirections

// Each direction that survives the filter becomes a constraint of its own, so one time can have
// several or none. The windows are measured on the unsmoothed uncertainties.
UndefinedDirectionsConstraints::UndefinedDirectionsConstraints(BundlingMode mode_, const Uncertainties& uncertainties_,
                                                               const Param& param_)
    : mode(mode_), uncertainties(uncertainties_), param(param_) {
    for (const auto& entry : uncertainties) {
        for (const DirectionUncertainty& kept :
             UndefinedDirections::lowPassFilter(uncertainties, mode, param, entry.first)) {
            const TimeWindow window =
                UndefinedDirections::getInterpolationWindow(uncertainties, param, entry.first, kept.direction);
            constraints.push_back({entry.first, window, kept});
        }
    }
}

std::map<const BundlerCostFunction*, UndefinedDirectionsConstraints::CostTerm>
UndefinedDirectionsConstraints::addToBundler(BundlingProblem& problem, const TrajectoryData& trajectoryData) const {
    // Built once and shared by all constraints, so their planes and points come from the same
    // poses, whatever terms are added meanwhile.
    const Trajectory trajectory = trajectoryData.buildTrajectoryFromTrajectoryNodes(Device::Hokuyo);
    std::map<const BundlerCostFunction*, CostTerm> terms;
    for (const UncertaintyConstraint& constraint : constraints)
        terms.merge(addToBundler(problem, trajectory, constraint));
    return terms;
}

std::map<const BundlerCostFunction*, UndefinedDirectionsConstraints::CostTerm>
UndefinedDirectionsConstraints::addToBundler(BundlingProblem& problem, const Trajectory& trajectory,
                                             const UncertaintyConstraint& constraint) const {
    // The times can coincide, for instance when the window starts or ends at the constraint's own
    // time; a term is still added for each of the three.
    const long long times[3] = {constraint.window.start, constraint.time, constraint.window.end};
    // All times are checked before the plane is added, so a constraint that lacks one leaves the
    // problem untouched and returns no terms.
    for (const long long t : {times[0], times[2], times[1]})
        if (!problem.containsTime(t)) return {};
    for (const long long t : {times[0], times[2], times[1]})
        if (!trajectory.contains(t)) return {};

    // The scanner transform is needed below; looked up first, so that its absence leaves the
    // problem unchanged.
    const TrafoT<double> scanner = checkedAt(problem.getDeviceTrafos(), Device::Quibo);

    const Eigen::Vector3d& direction = constraint.directionUncertainty.direction;
    // The plane is placed through the point one direction vector away from the platform's position
    // at the constraint's time, and all three terms refer to it.
    const PlaneTarget plane(direction, trajectory.sample(constraint.time).translation + direction);
    const Eigen::Vector3d& a = plane.majAxis();
    const Eigen::Vector3d& b = plane.minAxis();
    const Eigen::Vector3d& q = plane.position();
    // The points off the centre let the terms react to a tilt against the plane as well as to a
    // distance from it.
    const std::vector<Eigen::Vector3d> planePoints = {q + a, q - a, q + b, q - b, q};
    const int planeId = problem.addNewPlane(plane);

    // The less certain the direction, the stronger the hold: uncertainty 0.5 with factor 10 gives
    // weight 5.
    const double weight = constraint.directionUncertainty.uncertainty * param.weightFactor;
    std::map<const BundlerCostFunction*, CostTerm> terms;
    for (const long long t : times) {
        // Expresses the plane points in the scanner frame at t. The trajectory's own pose carries
        // them back onto the plane, so the terms resist only departures from that pose.
        const TrafoT<double> worldToScanner = scanner.inverse() * trajectory.sample(t).inverse();
        std::vector<Eigen::Vector3d> points;
        points.reserve(planePoints.size());
        for (const Eigen::Vector3d& p : planePoints) points.push_back(worldToScanner * p);
        const BundlerCostFunction* term = problem.addCostFunction(
            CostFunctionCreation::pointsOnPlane(Device::Quibo, points, t, planeId, weight, nullptr));
        // The pointer returned by the problem is the key under which a caller finds the time,
        // constraint and plane of a term again.
        terms.emplace(term, CostTerm{t, constraint.time, constraint.directionUncertainty, planeId});
    }
    return terms;
}

// Rebuilt from the constraints, so it holds the smoothed values, and times at which no direction
// was kept are absent.
UndefinedDirectionsConstraints::Uncertainties UndefinedDirectionsConstraints::getUncertainties() const {
    Uncertainties kept;
    for (const UncertaintyConstraint& constraint : constraints)
        kept[constraint.time].push_back(constraint.directionUncertainty);
    return kept;
}

}  // namespace Ux::Ambula
