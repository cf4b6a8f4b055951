/*
 * Turns circles found in the scans into sphere constraints for a bundling problem. Construction
 * runs the sphere detector and keeps its groups, which link each sphere to its circles and each
 * circle to its scan; the other steps read these groups. One step adds a sphere variable per group
 * and a cost term per circle, another zeroes the direction uncertainties nearest in time to the
 * circles. If the debug option is set, construction also hangs the detector's fits under the first
 * scan's objects.
 */
#include "ambula/scananalysis/SpatialSphereCorrespondenceCreation.h"

#include "ScanAnalysisOptions.h"
#include "ambula/bundler/CostFunctionCreation.h"
#include "ambula/foundation/CheckedLookup.h"
#include "data/TimeConversion.h"
#include "ux/Models.h"
#include "ux/SphereFit.h"
#include "ux/Workspace.h"

namespace Ux::Ambula {

SpatialSphereCorrespondenceCreation::SpatialSphereCorrespondenceCreation(const CircleMap& circles,
                                                                         const TrajectoryData& data, double radius_,
                                                                         Kv_1_1::String name_)
    : trajectoryData(data), deviceTrafo(checkedAt(data.deviceTrafos, Device::Quibo)),
      trajectory(data.buildTrajectoryFromTrajectoryNodes(Device::Hokuyo)), radius(radius_), name(std::move(name_)) {
    DetectSpheresInCircles detector(circles, data, false);
    detector.detectSpheres(radius, true);
    // The detector ends with this constructor, so its groups are kept in the member. They hold
    // plain pointers to the scans, which must therefore outlive this object.
    groups = detector.getGroups();
    if (readOption(Options::Debugging_AddLocalSpheresOfBundler)) addLocalSpheresToScan(detector);
}

// Projects the measured point onto the circle: the offset along the normal is dropped, then the
// point is moved along its direction from the centre to the circle's radius. With centre 0, normal
// z, radius 0.1 and p = (0.3, 0.4, 0.05), o is 0.05, v becomes (0.6, 0.8, 0) and q is (0.06, 0.08,
// 0). T must lead into the frame the circle is given in, and Tinv must be its inverse.
Eigen::Vector3d SpatialSphereCorrespondenceCreation::circlePointInDeviceFrame(const Circle3<float, Info>& circle,
                                                                              int circleIndex, int row,
                                                                              const TrafoT<double>& T,
                                                                              const TrafoT<double>& Tinv) const {
    const IMobileScanData* scan = groups.scans.at(static_cast<std::size_t>(checkedAt(groups.circleScan, circleIndex)));
    const Kv_1_1::Vec3d<float> local = scan->getLocalPoint(row, circle.info.column).position;
    const Eigen::Vector3f p = (T * Eigen::Vector3d(local.x, local.y, local.z)).cast<float>();
    const Eigen::Vector3f& c = circle.center;
    const Eigen::Vector3f& n = circle.normal;
    const float o = (p - c).dot(n);
    Eigen::Vector3f v = p - o * n - c;
    // A point on the circle's axis has no direction; v then stays zero and q is the centre, where
    // a division would give NaN.
    if (v.squaredNorm() > 0.0f) v /= v.norm();
    const Eigen::Vector3f q = c + circle.radius * v;
    return Tinv * q.cast<double>();
}

// Each call adds the grouped spheres anew, with new ids, so a second call on the same problem
// repeats both spheres and terms.
void SpatialSphereCorrespondenceCreation::addToBundler(BundlingProblem& problem) const {
    for (const auto& [sphere, circleIds] : groups.sphereCircles) {
        // The true holds the radius constant, leaving the centre to be adjusted.
        const int id = problem.addNewSphere(sphere->center, sphere->radius, true);
        // The weight applies to each circle's term: 10 circles give 1.0 each, 11 give 5.0 each.
        const double weight = circleIds.size() > 10 ? 5.0 : 1.0;
        for (int index : circleIds) {
            const Circle3<float, Info>& circle = groups.circles.at(static_cast<std::size_t>(index));
            const long long time = circle.info.time;
            // The pose is sampled at the circle's own time, as the device moves between circles;
            // the mounting is applied first, then the trajectory.
            const TrafoT<double> T = trajectory.sample(TimeConversion::convertToSeconds(time)) * deviceTrafo;
            const TrafoT<double> Tinv = T.inverse();
            const int first = circle.info.firstRow;
            // endRow is exclusive: rows 40 to 51 give 40, 45 and 50. A circle of one row yields
            // the same point three times.
            const int last = circle.info.endRow - 1;
            const int middle = (first + last) / 2;
            std::vector<Eigen::Vector3d> points;
            for (int row : {first, middle, last})
                points.push_back(circlePointInDeviceFrame(circle, index, row, T, Tinv));
            problem.addCostFunction(
                CostFunctionCreation::pointsToSphere(Device::Quibo, points, time, id, weight, nullptr));
        }
    }
}

// Finds the entry whose key is closest to t, or end() for an empty map. With keys 100 and 200, t =
// 149 gives 100 and the tie at 150 gives 200. An exact hit is found through the step back, since
// upper_bound skips past an equal key.
SpatialSphereCorrespondenceCreation::Uncertainties::iterator SpatialSphereCorrespondenceCreation::nearestEntry(
    Uncertainties& uncertainties, long long t) {
    if (uncertainties.empty()) return uncertainties.end();
    auto e = uncertainties.upper_bound(t);
    if (e == uncertainties.end()) return std::prev(e);
    if (e != uncertainties.begin()) {
        const auto before = std::prev(e);
        if (t - before->first < e->first - t) e = before;  // the earlier one only when strictly nearer
    }
    return e;
}

// Changes the caller's map in place. There is no limit on the time gap, so a circle far from all
// keys still zeroes its nearest entry; circles that share an entry do no more than one would.
void SpatialSphereCorrespondenceCreation::modifyDirectionUncertainties(Uncertainties& uncertainties) const {
    // Without entries there is no nearest one to change.
    if (uncertainties.empty()) return;
    for (const auto& [sphere, circleIds] : groups.sphereCircles) {
        for (int index : circleIds) {
            const auto e = nearestEntry(uncertainties, groups.circles.at(static_cast<std::size_t>(index)).info.time);
            for (auto& u : e->second) u.uncertainty = 0.0;
        }
    }
}

void SpatialSphereCorrespondenceCreation::addLocalSpheresToScan(const DetectSpheresInCircles& detector) const {
    // The line is passed in because __LINE__ inside the lambda would report the lambda's own line
    // for both messages.
    const auto log = [](const wchar_t* text, unsigned line) {
        Ux::Models::instance()->appendLogMsgExt(
            text, 3, L"SpatialSphereCorrespondenceCreation", line,
            L"Ux::Ambula::SpatialSphereCorrespondenceCreation::addLocalSpheresToScan");
    };
    const SphereCircleGroups& g = detector.getGroups();
    // The objects go under the first scan's point-set object; without one they have no place.
    const Ux::Scan2DataBase* hostScan =
        g.scans.empty() ? nullptr : dynamic_cast<const Ux::Scan2DataBase*>(g.scans.front());
    if (hostScan == nullptr) {
        log(L"No host scan to show the local spheres under; debug export skipped.", __LINE__);
        return;
    }
    const Kv_1_1::SmartPtr<Ux::PtSetObject> object = hostScan->getScanDataInterf()->getPtSetObject();
    if (!object) {
        log(L"The scan has no point-set object; debug export skipped.", __LINE__);
        return;
    }
    // The fits' centres are in the device frame; the inverse mounting takes them into the
    // scanner's frame, where the scan's objects are shown.
    const TrafoT<double> toScanner = detector.getDeviceTrafo().inverse();
    const auto top = Kv_1_1::makeSmart<Ux::Container>(Ux::ModelObject::CREATE_NEW, nullptr);
    top->postConstruct(0, 0);
    top->setType(3);
    top->setName(name, 0);
    // Builds one container per cluster, holding a fit object and a sphere for each of the
    // cluster's run fits.
    for (const auto& [cluster, fits] : detector.getRunFits()) {
        const auto target = Kv_1_1::makeSmart<Ux::Container>(Ux::ModelObject::CREATE_NEW, nullptr);
        target->postConstruct(0, 0);
        target->setType(3);
        Kv_1_1::String targetName(L"Target_");
        target->setName(targetName << static_cast<unsigned long long>(cluster), 0);
        const auto fit = Kv_1_1::makeSmart<Ux::ContainerFit>(Ux::ModelObject::CREATE_NEW, nullptr);
        fit->postConstruct(0, 0);
        fit->setType(3);
        fit->resetName();
        fit->setName(Ux::ObjNames::key(10), 0);
        target->addChild(fit, Ux::ModelObject::CHILD_FLAGS);
        for (const auto& record : fits) {
            const auto sphere = Kv_1_1::makeSmart<Ux::Sphere>(Ux::ModelObject::CREATE_NEW, nullptr);
            sphere->postConstruct(0, 0);
            sphere->setCenter(toScanner * record->center);
            sphere->setRadius(record->radius);
            target->addChild(sphere, Ux::ModelObject::CHILD_FLAGS);
        }
        top->addChild(target, Ux::ModelObject::CHILD_FLAGS);
    }
    // Attached last, so the scan's object receives the tree with its targets already in place.
    object->addChild(top, Ux::ModelObject::CHILD_FLAGS);
}

}  // namespace Ux::Ambula
