#pragma once
// TrajectoryComparator: how far two trajectories of one run lie apart.
//
// compare(step, mode) samples both trajectories every step seconds over the span they
// share and reports the coverage (the span's share of trajectory B, lowered by the pairs
// where exactly one side is not finite), the mean (per second of span) and the largest
// translation and rotation differences. The mode is a bit set, tested in this order:
//   4  each pose relative to its trajectory's middle sample;
//   1  the planar parts (x, y and the yaw);
//   2  the poses as they are.
// A mode with none of these bits throws Ux::InternalErrorException ("Invalid mode: " and
// the number) once a finite pair is met; a step that is not a positive finite number is
// refused before anything is done.
//
// With the option "Test_TrajectoryComparisonOut" naming a file (at least 3 characters),
// every finite pair is written to it as a tab-separated row: time, quaternion w, x, y, z
// and translation x, y, z of the sample of A, then of B.

#include <optional>

#include "data/Trajectory.h"
#include "mapping/Time.h"

namespace Ux::Ambula {

struct TrajectoryComparisonResult {
    std::optional<double> coverage;
    std::optional<double> meanTranslationDifference;
    std::optional<double> meanRotationDifference;
    std::optional<double> maxTranslationDifference;
    double maxRotationDifference = 0.0;  // radians; 0 when the trajectories do not overlap
};

class TrajectoryComparator {
public:
    TrajectoryComparator(Trajectory a, Trajectory b);

    TrajectoryComparisonResult compare(mapping::Duration step, int mode) const;

private:
    Trajectory m_trajectoryA;
    Trajectory m_trajectoryB;
};

}  // namespace Ux::Ambula
