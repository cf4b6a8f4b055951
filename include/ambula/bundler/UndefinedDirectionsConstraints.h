#pragma once
// UndefinedDirectionsConstraints: stabilises a bundle adjustment along directions in which
// the scan matching left the platform's position undetermined.
//
// The host gives, per integer time, directions (world frame) with an uncertainty each. At
// construction the uncertainties are smoothed over time; a direction is kept when its own
// and its smoothed uncertainty both reach `minUncertainty`, and gets a time window around
// its time in which the uncertainty along it stays above `windowThreshold`.
//
// addToBundler turns each kept direction into a new plane through the platform position
// plus the direction, with the direction as normal, and three point-on-plane terms of the
// scanner (Device::Quibo) at the window start, the direction's time and the window end:
// five points of that plane, frozen in the scanner frame with the poses the trajectory data
// has at those times, must stay on the one plane. Motion along the direction within the
// window is penalised with weight smoothed uncertainty * `weightFactor`.
//
// Smoothing (`filterTimeConstant` tau, seconds): the projected uncertainty of a time entry
// along d is sqrt(sum_k ((d_k . d) u_k)^2) over the entry's directions. For a direction at
// t, the backward mean is the mean of the projected uncertainties of the entries in
// [t - 2 tau, t) (the entry t alone when there are none), the forward mean that over
// [t, t + 2 tau), both weighted with exp(-|t_k - t| / tau); the smoothed uncertainty is the
// smaller of the two. A tau that is not positive smooths nothing: each entry stands alone.
//
// In BundlingMode::ZTranslation only the direction with the largest |z| of a time (the
// first of equal ones) is considered.

#include <map>
#include <vector>

#include <Eigen/Core>

#include "ambula/bundler/BundlerCostFunction.h"
#include "ambula/bundler/BundlingProblem.h"
#include "ambula/foundation/Time.h"
#include "data/Device.h"
#include "data/TimeWindow.h"
#include "data/Trajectory.h"
#include "data/TrajectoryData.h"
#include "kv/String.h"

namespace Ux::Ambula {

class UndefinedDirectionsConstraints {
public:
    using int64 = Ux::Ambula::int64;

    struct DirectionUncertainty {
        Eigen::Vector3d direction;  // world frame
        double uncertainty;         // larger means less determined
        Kv_1_1::String label;       // carried along unchanged
    };

    using Uncertainties = std::map<int64, std::vector<DirectionUncertainty>>;

    struct UncertaintyConstraint {
        int64 time;                                 // the direction's time
        TimeWindow window;                          // where the uncertainty along it stays high
        DirectionUncertainty directionUncertainty;  // with the smoothed uncertainty
    };

    struct CostTerm {
        int64 time;             // where the term's points are taken: window start, direction time or window end
        int64 uncertaintyTime;  // the direction's time
        DirectionUncertainty directionUncertainty;
        int planeId;  // the plane added for the direction
    };

    struct Param {
        double minUncertainty;      // least own and smoothed uncertainty of a kept direction
        double windowThreshold;     // the window spans neighbours projected above this
        double filterTimeConstant;  // tau (seconds) of the smoothing
        double weightFactor;        // term weight = smoothed uncertainty * weightFactor
    };

    // In BundlingMode::ZTranslation every time must hold at least one direction.
    UndefinedDirectionsConstraints(BundlingMode mode, const Uncertainties& uncertainties, const Param& param);

    // Adds one plane and three terms per kept direction whose window start, time and window
    // end lie in the problem and in the Device::Hokuyo trajectory of the data; returns every
    // added term with its description. Needs the problem's Device::Quibo transform
    // (std::out_of_range without it, thrown before anything is added).
    std::map<const BundlerCostFunction*, CostTerm> addToBundler(BundlingProblem& problem,
                                                                const TrajectoryData& trajectoryData) const;

    // The kept directions with their smoothed uncertainties, by time.
    Uncertainties getUncertainties() const;

private:
    std::map<const BundlerCostFunction*, CostTerm> addToBundler(BundlingProblem& problem, const Trajectory& trajectory,
                                                                const UncertaintyConstraint& constraint) const;

    BundlingMode mode;
    Uncertainties uncertainties;
    Param param;
    std::vector<UncertaintyConstraint> constraints;
};

}  // namespace Ux::Ambula
