#pragma once
// The 3D trajectory's option document and restart segments.
//
// getOptions3D builds the SLAM engine's 3D option document for a run over the given scans:
// the engine's default document with the options entry "D3" merged in, then the library's
// fixed tuning values, the values derived from the first moving scan (grid resolution
// 10 * 2 pi * q / omega from the head's 0.9-quantile angular speed q and the scanner's
// rotation rate omega), from the 36 packages per head turn, the loop-closure weights from
// "LoopClosureTranslationOutlierThreshold" and "LoopClosureAssumedAverageDistance", the
// copies between members, and the debug paths below "PoseGraphOutputFolder" (prepared on
// disk; a copy "Options3D.json" is left there). Returned as compact JSON text.
// getTrajectoryBuilderOptions3D returns its "TrajectoryBuilder" member.
//
// createPoseGraphDebugFolders prepares "local", "trackingLoss", "constraint", "imu" and
// "fastMatcher" below a folder: a subfolder it creates is marked as the library's, and only
// a marked subfolder is emptied on a later call; an unmarked one that was there before is
// left as it is, and links inside are removed without touching their targets.
//
// getTrajectorySegments reads a stored mapper state and returns the windows at which its
// trajectory can be restarted; every failure becomes "Mapper-error".

#include <istream>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "core/CancelInfo.h"
#include "core/Progress.h"
#include "data/IMobileScanData.h"
#include "data/SensorData.h"
#include "data/TrajectoryData.h"
#include "data/TrajectoryNode.h"
#include "mapping/TimeWindow.h"
#include "mapping/TrajectoryNode.h"

namespace Ux::Ambula {

std::string getOptions3D(const std::vector<const IMobileScanData*>& scans);
std::string getTrajectoryBuilderOptions3D(const std::vector<const IMobileScanData*>& scans);

// The 0.9 quantile of the head's angular speed between consecutive columns, rad/s (0 with
// fewer than two columns; pairs of equal start times are skipped).
double getColumnAngularSpeedQuantile(const IMobileScanData* scan);
// The debug path below a folder (empty for a text of fewer than two characters).
std::string createPoseGraphDebugFolders(const Kv_1_1::String& folder);
// Background threads of the engine for a machine's hardware threads: max(1, threads - 2).
int backgroundThreadCount(unsigned hardwareThreads);

std::vector<mapping::TimeWindow> getTrajectorySegments(std::istream& state, int trajectoryId);

// The 3D trajectory of a run: a producer task cuts every scan into mapping packages (10
// degree windows) and a consumer task feeds them to a 3D mapper, sharing a queue of at most
// 19 packages; the nodes of the plain or, with "Refine3DTrajectory", the refined trajectory
// are returned. The 2D trajectory is trajectoryData's nodes; the scanner's transform is its
// Device 1 entry. stateOut, when not null, receives the mapper's state.
// recalculate3DTrajectory restarts one trajectory of a stored state in a window and rebuilds
// only the packages whose windows end in the window the engine reports.
// Errors: Ux::InternalErrorException for a missing 2D trajectory, a scanner that does not
// rotate, options the engine rejects, a row count "Trajectory3D_NumVerticalPointsPerScanline"
// below 1, and "Cartographer error calculating 3d trajectory." when the engine failed while
// fed; CancelException on cancel; any other error of either task as it was raised.
std::vector<TrajectoryNode> calculate3DTrajectory(const std::vector<const IMobileScanData*>& scans,
                                                  const TrajectoryData& trajectoryData, const std::string& options,
                                                  std::ostream* stateOut, const SensorData& sensorData,
                                                  std::shared_ptr<IProgress> progress,
                                                  std::shared_ptr<Ux::ICancelInfo> cancel);
std::vector<TrajectoryNode> recalculate3DTrajectory(const std::vector<const IMobileScanData*>& scans,
                                                    const TrajectoryData& trajectoryData, const SensorData& sensorData,
                                                    std::istream& state, int trajectoryId, const std::string& options,
                                                    const std::string& restartOptions,
                                                    const mapping::TimeWindow& window, std::ostream* stateOut,
                                                    std::shared_ptr<IProgress> progress,
                                                    std::shared_ptr<Ux::ICancelInfo> cancel);

// A wrapper node as a library node: type 2 for an engine type 0 node one tick or less from
// a standing status time, 1 stays 1; both triples rotated into the world frame; usable when
// every entry of them is finite. Another type throws "Unknown node type.".
TrajectoryNode convertTrajectoryNode3D(const mapping::TrajectoryNode& node, const std::set<long long>& stationaryTimes);
bool isNearStationaryTime(const std::set<long long>& stationaryTimes, long long time);

}  // namespace Ux::Ambula
