#pragma once
// The 3D engine's scan matcher: a correlative branch-and-bound search over yaw, x, y and z
// on occupancy grids of the first cloud, each level doubling the voxel edge of the one
// below and holding the maximum over the voxels it covers, so that a coarse score bounds
// every finer one. Every yaw of the window (at steps that move the farthest point by two
// voxels) gets its best translation; the yaws whose best is a local maximum among their
// neighbours and reaches a share of the global best become candidates. Each is refined in
// yaw, x and y by a point-to-plane fit against the first cloud's surface (normals from the
// points' vectors), and its height is then taken from how the second cloud's layers meet
// the first cloud's surface patches over the z window. Yaws and candidates are processed in
// parallel; the result does not depend on the number of threads.

#include <memory>

#include "mapping/MapperService.h"
#include "slam3d/Options3D.h"

namespace mapping::engine::slam3d {

std::unique_ptr<ScanMatcherEngine> createScanMatcher3D(const ScanMatcherOptions& options);

}  // namespace mapping::engine::slam3d
