#pragma once
// Ux::PlaneExFit: the host's plane finder, and the workspace object of one plane it found.
// (It lives in the data layer because it reports progress and honours cancellation, whose
// interfaces sit above the framework layer.)
//
// findPlanes extracts planes from the points of a selection by sequential RANSAC:
//   1. the points still unassigned are subsampled (at most SAMPLE_SIZE, evenly);
//   2. plane hypotheses through three sample points (half of them local: the second and
//      third point near the first in scan order) are drawn from a fixed seed and scored in
//      parallel (oneTBB) by the sample points within the distance threshold; the best wins,
//      the lowest hypothesis number on a tie;
//   3. its inliers among all unassigned points are refitted with Ux::LSFitPlane, twice
//      with the inliers recomputed;
//   4. a plane with fewer than MIN_INLIERS inliers ends the search; otherwise it becomes a
//      Ux::PlaneExFit child of the container, its inliers leave the unassigned points.
// At most MAX_PLANES planes. Each plane's normal faces the scanner origin. Tokens of a
// plane: 16 the inlier centroid, 17 the unit normal (three doubles each), 10 the inlier
// count (its ranking: more points rank higher). Results do not depend on the thread count.
// Progress goes from 0 to 100 by the share of assigned points; a cancel (polled between
// hypotheses batches and planes) ends the search early with the planes found so far.

#include <memory>

#include "core/CancelInfo.h"
#include "core/Progress.h"
#include "ux/Selection.h"
#include "ux/Workspace.h"

namespace Ux {

class PlaneExFit : public ModelObject {
public:
    static constexpr unsigned RANKING_TOKEN = 10;
    static constexpr unsigned POINT_TOKEN = 16;
    static constexpr unsigned NORMAL_TOKEN = 17;

    struct Settings {
        double distanceThreshold = 0.01;  // metres
        int minInliers = 500;
        int maxPlanes = 30;
        int hypotheses = 512;
        int sampleSize = 40000;
    };

    using ModelObject::ModelObject;
    static const Kv_1_1::UxClass* Class();
    const Kv_1_1::UxClass* getClassType() const override { return Class(); }

    // Returns the number of planes added. Throws Ux::InternalErrorException for a null
    // container or selection.
    static int findPlanes(const Kv_1_1::SmartPtr<Container>& container,
                          const Kv_1_1::SmartPtr<SelectionEntry>& selection, const std::shared_ptr<IProgress>& progress,
                          const std::shared_ptr<ICancelInfo>& cancel, const Settings& settings);
    static int findPlanes(const Kv_1_1::SmartPtr<Container>& container,
                          const Kv_1_1::SmartPtr<SelectionEntry>& selection, const std::shared_ptr<IProgress>& progress,
                          const std::shared_ptr<ICancelInfo>& cancel) {
        return findPlanes(container, selection, progress, cancel, Settings{});
    }
};

}  // namespace Ux
