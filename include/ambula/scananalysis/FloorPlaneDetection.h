#pragma once
// detectFloorPlane: the floor under the scanner in one scan.
//
// The host's plane finder extracts the scan's planes; the near-horizontal ones below the
// scanner origin (angle of the normal to +z below "FloorPlaneDetection_MaxNormalZAngleDegree",
// centroid z < 0) are narrowed to those within "FloorPlaneDetection_ZDistanceTolerance" of
// the lowest, and the one ranked highest (attribute 10) wins. A Plane of zeros: no floor.

#include <memory>
#include <vector>

#include "ambula/scananalysis/Plane.h"
#include "core/CancelInfo.h"
#include "core/Progress.h"
#include "kv/SmartPtr.h"
#include "ux/PointSet.h"
#include "ux/Selection.h"
#include "ux/Workspace.h"

namespace Ux::Ambula {

// Throws Ux::InternalErrorException for a null point set or one without scan data; a cancel
// after the plane finder throws CancelException (line 26).
Plane detectFloorPlane(const Ux::PointSet* pointSet, std::shared_ptr<IProgress> progress,
                       std::shared_ptr<Ux::ICancelInfo> cancel);

namespace floor_detection {

Plane detectFloorPlaneInternal(const Kv_1_1::SmartPtr<Ux::SelectionEntry>& selection,
                               std::shared_ptr<IProgress> progress, std::shared_ptr<Ux::ICancelInfo> cancel);
// Steps after the plane finder: the floor among plane objects (tokens 10, 16, 17).
Plane selectFloor(const std::vector<Kv_1_1::SmartPtr<Ux::ModelObject>>& planes);

}  // namespace floor_detection

}  // namespace Ux::Ambula
