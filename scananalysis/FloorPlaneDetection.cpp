/*
 * Finds the floor in a loaded point set by detecting planes over the whole scan and choosing one
 * of them. The choice keeps roughly horizontal planes below the coordinate origin, narrows them to
 * those near the lowest, and takes the highest ranked. If none qualifies the result is a default
 * Plane, so callers must be ready for that; missing scan data and cancellation are reported by
 * exceptions instead.
 */
#include "ambula/scananalysis/FloorPlaneDetection.h"

#include <algorithm>
#include <cmath>

#include "ScanAnalysisOptions.h"
#include "ambula/foundation/Exceptions.h"
#include "ambula/foundation/InternalError.h"
#include "data/PlaneExFit.h"

namespace Ux::Ambula {

namespace floor_detection {

namespace {
Eigen::Vector3d vectorOf(const Ux::ModelObject* object, unsigned token) {
    const Kv_1_1::Vec3d<double> v = Ux::AttrPtr<Kv_1_1::Vec3d<double>>(object, token).value();
    return Eigen::Vector3d(v.x, v.y, v.z);
}
}  // namespace

Plane selectFloor(const std::vector<Kv_1_1::SmartPtr<Ux::ModelObject>>& planes) {
    std::vector<const Ux::ModelObject*> candidates;
    for (const auto& plane : planes) {
        const double maxAngle = readOption(Options::FloorPlaneDetection_MaxNormalZAngleDegree);
        const Eigen::Vector3d normal = vectorOf(plane.get(), Ux::PlaneExFit::NORMAL_TOKEN);
        const Eigen::Vector3d position = vectorOf(plane.get(), Ux::PlaneExFit::POINT_TOKEN);
        // An unnormalised normal can have |z| > 1: clamp, or acos gives NaN and NaN >= max is
        // false, which would keep any such plane.
        const double angle = std::acos(std::clamp(normal.z(), -1.0, 1.0));
        // The option is in degrees, acos gives radians. Both limits are strict, and the negated
        // comparison also drops a NaN height.
        if (angle >= maxAngle * M_PI / 180.0 || !(position.z() < 0.0)) continue;
        candidates.push_back(plane.get());
    }
    if (candidates.empty()) return Plane{};
    // The minimum is taken only over planes that passed the angle and height test, so a low but
    // steep plane cannot shift the band.
    double zMin = vectorOf(candidates.front(), Ux::PlaneExFit::POINT_TOKEN).z();
    for (const Ux::ModelObject* c : candidates) zMin = std::min(zMin, vectorOf(c, Ux::PlaneExFit::POINT_TOKEN).z());
    const double tolerance = readOption(Options::FloorPlaneDetection_ZDistanceTolerance);
    candidates.erase(std::remove_if(candidates.begin(), candidates.end(),
                                    [&](const Ux::ModelObject* c) {
                                        return vectorOf(c, Ux::PlaneExFit::POINT_TOKEN).z() > zMin + tolerance;
                                    }),
                     candidates.end());
    // The lowest plane itself falls out only if the tolerance is negative; this check keeps
    // front() valid in that case.
    if (candidates.empty()) return Plane{};
    const Ux::ModelObject* best = candidates.front();
    // A strict comparison, so the first of several equally ranked planes wins.
    for (const Ux::ModelObject* c : candidates)
        if (Ux::AttrPtr<int>(c, Ux::PlaneExFit::RANKING_TOKEN).value() >
            Ux::AttrPtr<int>(best, Ux::PlaneExFit::RANKING_TOKEN).value())
            best = c;
    Plane floor;
    floor.position = vectorOf(best, Ux::PlaneExFit::POINT_TOKEN);
    floor.normal = vectorOf(best, Ux::PlaneExFit::NORMAL_TOKEN);
    return floor;
}

// Collects the planes in a temporary container that lives until the choice is made. The chosen
// plane is returned by value and does not depend on it.
Plane detectFloorPlaneInternal(const Kv_1_1::SmartPtr<Ux::SelectionEntry>& selection,
                               std::shared_ptr<IProgress> progress, std::shared_ptr<Ux::ICancelInfo> cancel) {
    const Kv_1_1::SmartPtr<Ux::Container> container = Kv_1_1::makeSmart<Ux::Container>();
    Ux::PlaneExFit::findPlanes(container, selection, progress, cancel);
    // Checked before the selection, so a cancelled search ends in an exception and not in a floor
    // picked from incomplete results. cancel may be null.
    if (cancel && cancel->isCancelled()) {
        throw CancelException(L"`anonymous-namespace'::detectFloorPlaneInternal", L"FloorPlaneDetection", 26);
    }
    return selectFloor(Ux::FindObject(Ux::PlaneExFit::Class()).find(*container));
}

}  // namespace floor_detection

Plane detectFloorPlane(const Ux::PointSet* pointSet, std::shared_ptr<IProgress> progress,
                       std::shared_ptr<Ux::ICancelInfo> cancel) {
    // The checks run in this order because each later call needs the earlier result: first the
    // point set, then its data interface and loaded scan.
    if (pointSet == nullptr) {
        throwInternalError(L"No point set to find the floor in.", L"Ux::Ambula::detectFloorPlane",
                           "FloorPlaneDetection", __LINE__);
    }
    const Kv_1_1::SmartPtr<Ux::ScanDataInterf> interf = pointSet->getScanDataInterf();
    if (!interf || !pointSet->isScanLoaded()) {
        throwInternalError(L"The point set has no scan data.", L"Ux::Ambula::detectFloorPlane", "FloorPlaneDetection",
                           __LINE__);
    }
    // Covers the full scan, from column and row 0 up to the column and row counts.
    const auto selection =
        Kv_1_1::makeSmart<Ux::RectSelection>(interf, 0, 0, interf->getColumnCount(), interf->getRowCount());
    return floor_detection::detectFloorPlaneInternal(selection, std::move(progress), std::move(cancel));
}

}  // namespace Ux::Ambula
