#pragma once
// generateEqualDistancePoints: node times at about equal path distances along a
// trajectory. Walking the nodes in order, a node is chosen once the path travelled since
// the last chosen time exceeds `spacing`. Every mandatory time within the trajectory is
// chosen as well (in its place, restarting the distance count there); a reset time only
// restarts the count. The first node is not chosen. The result is in ascending order.

#include <vector>

#include "data/TrajectoryData.h"

namespace Ux::Ambula {

std::vector<long long> generateEqualDistancePoints(double spacing, const TrajectoryData& data,
                                                   const std::vector<long long>& mandatoryTimes,
                                                   const std::vector<long long>& resetTimes);

}  // namespace Ux::Ambula
