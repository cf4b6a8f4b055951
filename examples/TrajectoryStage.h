#pragma once
// The trajectory stage of the example: the 2D and the 3D trajectory of the simulated run,
// computed by the library's functions on the SLAM engine from what the sensors recorded, and
// their errors against the rig's truth after the alignment each one leaves free.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Geometry>

#include "ambula/bundler/BundlerVariables.h"
#include "data/TrajectoryData.h"
#include "sim/Recording.h"

class IProgress;

namespace example {

struct StageErrors {
    double positionRms = 0.0, positionMax = 0.0;  // metres
    double yawRms = 0.0;                          // degrees
    double rollRms = 0.0, pitchRms = 0.0;         // degrees
    std::size_t nodes = 0;
};

struct TrajectoryStage {
    std::vector<TrajectoryNode> twoD, threeD;
    double twoDSeconds = 0.0, threeDSeconds = 0.0;  // wall time
    // The 3D nodes with the nominal device transforms: a start for the bundle adjustment.
    TrajectoryData start;
};

using ProgressFactory = std::function<std::shared_ptr<IProgress>(const std::string& label)>;

// Loads the SLAM engine plug-in and binds it for the duration of the two computations.
TrajectoryStage computeTrajectories(const sim::Recording& recording, const ProgressFactory& progress);

// Planar: a rigid motion in the plane is fitted (x, y and the heading only). Otherwise a
// translation and a turn about the vertical are fitted, and roll and pitch are scored too.
StageErrors stageErrors(const sim::Recording& recording, const std::vector<TrajectoryNode>& nodes, bool planar);
StageErrors stageErrors(const sim::Recording& recording, const Ux::Ambula::BundlerVariables& variables);

// The translation and turn about the vertical that carry estimated positions onto the true
// ones (least squares), for drawing an estimate next to the truth.
struct Alignment {
    Eigen::Quaterniond turn = Eigen::Quaterniond::Identity();
    Eigen::Vector3d shift = Eigen::Vector3d::Zero();
    Eigen::Vector3d operator()(const Eigen::Vector3d& p) const { return turn * p + shift; }
};
Alignment alignmentToTruth(const sim::Recording& recording, const std::vector<TrajectoryNode>& nodes);
Alignment alignmentToTruth(const sim::Recording& recording, const Ux::Ambula::BundlerVariables& variables);

// One row of the stage table: errors, wall time and the real-time factor (recorded seconds
// per second of wall time); the header first.
void printStageHeader();
void printStageRow(const char* name, const StageErrors& e, bool tilt, double wallSeconds, double recordedSeconds);

}  // namespace example
