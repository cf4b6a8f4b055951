#pragma once
// The 2D trajectory of the platform: the SLAM engine's option document for a 2D run, and the
// run itself, which feeds recorded IMU samples, line-LIDAR sweeps, absolute 2D poses and the
// scanning status into a 2D mapper and returns its nodes.

#include <array>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "core/CancelInfo.h"
#include "core/Progress.h"
#include "data/SensorData.h"
#include "data/TrajectoryNode.h"
#include "mapping/Rigid3.h"
#include "mapping/TrajectoryNode.h"
#include "mapping/Vector3.h"

namespace Ux::Ambula {

using NodeCallback2D = std::function<void(int, double, mapping::Rigid3<double>, std::array<mapping::Vector3<double>, 3>,
                                          std::array<mapping::Vector3<double>, 3>)>;

// The option document of a 2D run as compact JSON: the engine's "2D" defaults, the options
// section "D2" merged in, the library's own values written over a fixed set of members
// ("Fast2DTrajectory" chooses the motion filter's), checked by the engine; a copy goes to
// "Options2D.json" in the folder named by "PoseGraphOutputFolder" when that folder exists.
std::string getOptions2D();

// The platform's planar trajectory from the recorded data: one node per engine node, in the
// engine's order (nodes marked as tracking loss left out with "Ignore2DTrackingLossNodes").
// callback (may be null) hears every node as the engine makes it; stateOut (may be null)
// receives the engine state of the run whose nodes are returned. "Optimize2DTrajectory" runs
// a second pass on the sweeps the first pass's trajectory moved to their time stamps.
std::vector<TrajectoryNode> calculate2DTrajectory(std::shared_ptr<const SensorData> sensorData,
                                                  const std::string& options, const NodeCallback2D* callback,
                                                  std::ostream* stateOut, std::shared_ptr<IProgress> progress,
                                                  std::shared_ptr<Ux::ICancelInfo> cancel);

// The run's steps, for the library and its tests.
std::vector<TrajectoryNode> calculate2DTrajectory(std::shared_ptr<const SensorData> sensorData,
                                                  const std::string& options, const NodeCallback2D* callback,
                                                  std::ostream* stateOut, std::shared_ptr<IProgress> progress,
                                                  std::shared_ptr<Ux::ICancelInfo> cancel, bool secondPass);
// "Dbg_StopTimeTrajectory" (a decimal integer in units of 1e-7 s) as integer time; 0: none.
long long getStopTimeTrajectory();
TrajectoryNode convertTrajectoryNode2D(const mapping::TrajectoryNode& node);
Eigen::Vector3d toEigenVector3(const mapping::Vector3<double>& v);
// Column k is element k.
Eigen::Matrix3d toEigenMatrix3(const std::array<mapping::Vector3<double>, 3>& vectors);

// The nodes stored in a 2D run's engine state (written by calculate2DTrajectory): types 0 and
// 1 as stored, zero matrices.
std::vector<TrajectoryNode> load2DTrajectory(std::istream* state);

}  // namespace Ux::Ambula
