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
#include <string>
#include <vector>

#include "data/IMobileScanData.h"
#include "mapping/TimeWindow.h"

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

}  // namespace Ux::Ambula
