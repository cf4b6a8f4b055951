#include "MovingObjectsFilterImpl.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "ambula/foundation/CheckedLookup.h"

namespace Ux::Ambula {

namespace {

void checkSettings(const MovingObjectsFilter::Settings& s) {
    if (!(s.cellSize > 0.0) || !std::isfinite(s.cellSize))
        throw std::invalid_argument("MovingObjectsFilter: cellSize must be positive and finite");
    if (!(s.margin >= 0.0) || !std::isfinite(s.margin))
        throw std::invalid_argument("MovingObjectsFilter: margin must be finite and not negative");
    if (s.hitLineThickness < 1) throw std::invalid_argument("MovingObjectsFilter: hitLineThickness must be at least 1");
}

void checkScans(const std::vector<const IMobileScanData*>& scans) {
    for (std::size_t i = 0; i < scans.size(); ++i)
        if (scans[i] == nullptr)
            throw std::invalid_argument("MovingObjectsFilter: scan " + std::to_string(i) + " is a null pointer");
}

// Whether the trajectory has an extent: a stop after its start.
bool hasExtent(const Trajectory& trajectory) {
    return !trajectory.empty() && trajectory.getStopTime() > trajectory.getStartTime();
}

}  // namespace

std::unique_ptr<MovingObjectsFilter> MovingObjectsFilter::build(
    const Settings& settings, const Trajectory& trajectory, const TrafoT<double>& deviceTrafo,
    const Eigen::Quaternion<double>& rotation, const LineScans& lineScans,
    const std::vector<const IMobileScanData*>& scans, std::shared_ptr<IProgress> progress,
    std::shared_ptr<Ux::ICancelInfo> cancel) {
    return std::make_unique<MovingObjectsFilterImpl>(settings, trajectory, deviceTrafo, rotation, lineScans, scans,
                                                     std::move(progress), std::move(cancel));
}

MovingObjectsFilterImpl::MovingObjectsFilterImpl(const Settings& settings_, const Trajectory& trajectory,
                                                 const TrafoT<double>& deviceTrafo,
                                                 const Eigen::Quaternion<double>& rotation, const LineScans& lineScans,
                                                 const std::vector<const IMobileScanData*>& scans,
                                                 std::shared_ptr<IProgress> progress,
                                                 std::shared_ptr<Ux::ICancelInfo> cancel)
    : settings(settings_) {
    checkSettings(settings);
    checkScans(scans);
    masks.max_load_factor(1.0f);
    if (!hasExtent(trajectory)) {
        setEmptyMasks(scans);
        return;
    }
    double minX = std::numeric_limits<double>::infinity(), maxX = -minX, minY = minX, maxY = -minX;
    const double stop = trajectory.getStopTime();
    for (double t = trajectory.getStartTime(); t < stop; t += 1.0) {
        const Eigen::Vector3d p = trajectory.sample(t).translation;
        minX = std::min(minX, p.x());
        maxX = std::max(maxX, p.x());
        minY = std::min(minY, p.y());
        maxY = std::max(maxY, p.y());
    }
    grid = GroundGrid::around(minX, maxX, minY, maxY, settings);

    const TrafoT<double> inverse = deviceTrafo.inverse();
    const auto missesShare = progress ? std::make_shared<PartialProgress>(progress, 0.1) : nullptr;
    const cv::Mat misses = createRangeDataMissesImg(lineScans, inverse, rotation, trajectory, missesShare, cancel);
    const auto verifyShare = progress ? std::make_shared<PartialProgress>(progress, 0.9) : nullptr;
    verifyUsingScans(misses, scans, deviceTrafo.cast<float>(), rotation.cast<float>(), verifyShare, cancel);
}

const cv::Mat& MovingObjectsFilterImpl::getMovingObjectsMask(const IMobileScanData* scan) const {
    return checkedAt(masks, scan);
}

cv::Mat MovingObjectsFilterImpl::createRangeDataMissesImg(const LineScans& lineScans,
                                                          const TrafoT<double>& inverseDeviceTrafo,
                                                          const Eigen::Quaternion<double>& rotation,
                                                          const Trajectory& trajectory,
                                                          const std::shared_ptr<IProgress>& progress,
                                                          const std::shared_ptr<Ux::ICancelInfo>& cancel) const {
    const SweepFootprints footprints =
        sweepFootprints(lineScans, inverseDeviceTrafo, rotation, trajectory, grid, progress, cancel);
    return countRangeDataMisses(footprints, lineScans.size(), grid, settings, progress, cancel);
}

void MovingObjectsFilterImpl::verifyUsingScans(const cv::Mat& /*missesImage*/,
                                               const std::vector<const IMobileScanData*>& scans,
                                               const TrafoT<float>& /*deviceTrafo*/,
                                               const Eigen::Quaternion<float>& /*rotation*/,
                                               const std::shared_ptr<IProgress>& /*progress*/,
                                               const std::shared_ptr<Ux::ICancelInfo>& /*cancel*/) {
    // The verification against the scans is not built yet: no pixel is marked.
    setEmptyMasks(scans);
}

void MovingObjectsFilterImpl::setEmptyMasks(const std::vector<const IMobileScanData*>& scans) {
    for (const IMobileScanData* scan : scans) {
        if (masks.count(scan) != 0) continue;
        const Kv_1_1::SmartPtr<Ux::PtDataScan> data = scan->getPointData();
        const int rows = data ? data->getRowCount() : 0;
        const int cols = data ? data->getColumnCount() : 0;
        masks.emplace(scan, cv::Mat::zeros(rows, cols, CV_8UC1));
    }
}

}  // namespace Ux::Ambula
