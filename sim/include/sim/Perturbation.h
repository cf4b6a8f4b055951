#pragma once
// Perturbed trajectories for solver tests: the true trajectory with the kinds of error a
// trajectory computation makes, reproducible from a seed.
//
// With s_k the distance travelled up to node k (along the node positions) and p_0 the
// first node's position, node k's pose becomes E_k * pose_k with
//   E_k = translation(p_0 + driftPerMetre s_k) * Rz(yawError + yawErrorPerMetre s_k) * translation(-p_0),
// a drift that grows with the distance and a heading error about the start; then white
// noise is added to every node but the first (the reference an adjustment holds):
// translationNoise per axis to the position and a rotation of rotationNoise per axis (a
// small world-frame rotation vector) to the orientation. Times,
// node types, matrices, flags and device transforms are kept.

#include <cstdint>

#include <Eigen/Core>

#include "data/TrajectoryData.h"

namespace sim {

struct TrajectoryPerturbation {
    Eigen::Vector3d driftPerMetre = Eigen::Vector3d::Zero();  // metres of error per metre travelled
    double yawErrorPerMetre = 0.0;                            // radians per metre travelled
    double yawError = 0.0;                                    // radians
    double translationNoise = 0.0;                            // metres, per node and axis
    double rotationNoise = 0.0;                               // radians, per node and axis
};

// Throws std::invalid_argument for negative noise or non-finite values.
TrajectoryData perturbTrajectory(const TrajectoryData& trajectory, const TrajectoryPerturbation& perturbation,
                                 std::uint64_t seed);

}  // namespace sim
