#pragma once
// The smoothing and the windows of the undefined-directions constraints, over the host's
// map of direction uncertainties by time (see UndefinedDirectionsConstraints.h).

#include <vector>

#include <Eigen/Core>

#include "ambula/bundler/UndefinedDirectionsConstraints.h"

namespace Ux::Ambula::UndefinedDirections {

using DirectionUncertainty = UndefinedDirectionsConstraints::DirectionUncertainty;
using Uncertainties = UndefinedDirectionsConstraints::Uncertainties;
using Param = UndefinedDirectionsConstraints::Param;

// sqrt(sum_k ((d_k . direction) u_k)^2): the length of the entry's uncertainty seen along direction.
double projectedUncertainty(const std::vector<DirectionUncertainty>& entry, const Eigen::Vector3d& direction);

// The candidates of `time` (a key of the map) whose own and smoothed uncertainties reach
// param.minUncertainty, in candidate order, each with its smoothed uncertainty.
std::vector<DirectionUncertainty> lowPassFilter(const Uncertainties& uncertainties, BundlingMode mode,
                                                const Param& param, long long time);

// From the last earlier entry projected at most param.windowThreshold along direction
// (the first entry when all earlier ones are above; `time` when it is the first) to the
// first entry from `time` on that is (the last entry when none is). `time` must be a key.
TimeWindow getInterpolationWindow(const Uncertainties& uncertainties, const Param& param, long long time,
                                  const Eigen::Vector3d& direction);

}  // namespace Ux::Ambula::UndefinedDirections
