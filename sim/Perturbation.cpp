/*
 * Distorts a copy of a trajectory with errors that build up along the way: a position drift and a
 * heading error proportional to the distance covered, a constant heading error, and noise per
 * node. Each node first gets the systematic error for the path length up to it, then noise drawn
 * for its own index. Parameters are checked before anything is computed, and the input stays
 * unchanged.
 */
#include "sim/Perturbation.h"

#include <cmath>
#include <stdexcept>

#include <Eigen/Geometry>

#include "Noise.h"

namespace sim {

TrajectoryData perturbTrajectory(const TrajectoryData& trajectory, const TrajectoryPerturbation& perturbation,
                                 std::uint64_t seed) {
    const TrajectoryPerturbation& p = perturbation;
    if (!p.driftPerMetre.allFinite() || !std::isfinite(p.yawErrorPerMetre) || !std::isfinite(p.yawError))
        throw std::invalid_argument("trajectory perturbations must be finite");
    // Written as a negated >= so that NaN, which fails every comparison, is rejected too.
    if (!(p.translationNoise >= 0.0) || !(p.rotationNoise >= 0.0))
        throw std::invalid_argument("trajectory noise must not be negative");

    TrajectoryData result = trajectory;
    if (result.nodes.empty()) return result;
    const Noise translationNoise(seed, NoiseStream::PerturbationTranslation);
    const Noise rotationNoise(seed, NoiseStream::PerturbationRotation);
    const Eigen::Vector3d start = trajectory.nodes.front().pose.translation;
    double travelled = 0.0;
    for (std::size_t k = 0; k < result.nodes.size(); ++k) {
        if (k > 0) {
            // Measured on the input nodes, so the added errors do not lengthen the distance.
            travelled += (trajectory.nodes[k].pose.translation - trajectory.nodes[k - 1].pose.translation).norm();
        }
        TrafoT<double>& pose = result.nodes[k].pose;
        const Eigen::Quaterniond yaw(
            Eigen::AngleAxisd(p.yawError + p.yawErrorPerMetre * travelled, Eigen::Vector3d::UnitZ()));
        // Turns about the vertical axis through the start: x goes to start + yaw * (x - start) +
        // drift. The first node thus keeps its position and takes only yawError.
        const TrafoT<double> error(start + p.driftPerMetre * travelled - (yaw * start), yaw, true);
        const bool valid = pose.valid;
        pose = error * pose;

        // The first node is the reference the adjustment holds: it gets no noise.
        if (k == 0) {
            pose.valid = valid;
            continue;
        }
        const std::uint64_t index = static_cast<std::uint64_t>(k);
        const Eigen::Vector3d dt(translationNoise.gaussian(index, 0), translationNoise.gaussian(index, 1),
                                 translationNoise.gaussian(index, 2));
        const Eigen::Vector3d dr(rotationNoise.gaussian(index, 0), rotationNoise.gaussian(index, 1),
                                 rotationNoise.gaussian(index, 2));
        pose.translation += p.translationNoise * dt;
        const Eigen::Vector3d w = p.rotationNoise * dr;
        if (w.norm() > 0.0) {
            pose.rotation = Eigen::Quaterniond(Eigen::AngleAxisd(w.norm(), w.normalized())) * pose.rotation;
            pose.rotation.normalize();
        }
        pose.valid = valid;
    }
    return result;
}

}  // namespace sim
