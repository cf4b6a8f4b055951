#pragma once
// The moving objects filter behind MovingObjectsFilter::build: the constructor runs the whole
// filter (ground grid, range-data misses image, verification against the scans), afterwards
// only the mask query is used.

#include <memory>
#include <unordered_map>
#include <vector>

#include <opencv2/core.hpp>

#include "ambula/scananalysis/MovingObjectsFilter.h"
#include "ambula/scananalysis/RangeDataMisses.h"

namespace Ux::Ambula {

class MovingObjectsFilterImpl : public MovingObjectsFilter {
public:
    MovingObjectsFilterImpl(const Settings& settings, const Trajectory& trajectory, const TrafoT<double>& deviceTrafo,
                            const Eigen::Quaternion<double>& rotation, const LineScans& lineScans,
                            const std::vector<const IMobileScanData*>& scans, std::shared_ptr<IProgress> progress,
                            std::shared_ptr<Ux::ICancelInfo> cancel);

    const cv::Mat& getMovingObjectsMask(const IMobileScanData* scan) const override;

    const GroundGrid& groundGrid() const { return grid; }

private:
    cv::Mat createRangeDataMissesImg(const LineScans& lineScans, const TrafoT<double>& inverseDeviceTrafo,
                                     const Eigen::Quaternion<double>& rotation, const Trajectory& trajectory,
                                     const std::shared_ptr<IProgress>& progress,
                                     const std::shared_ptr<Ux::ICancelInfo>& cancel) const;
    void verifyUsingScans(const cv::Mat& missesImage, const std::vector<const IMobileScanData*>& scans,
                          const TrafoT<float>& deviceTrafo, const Eigen::Quaternion<float>& rotation,
                          const std::shared_ptr<IProgress>& progress, const std::shared_ptr<Ux::ICancelInfo>& cancel);
    // All-zero masks of their scans' own sizes.
    void setEmptyMasks(const std::vector<const IMobileScanData*>& scans);

    std::unordered_map<const IMobileScanData*, cv::Mat> masks;
    Settings settings;
    GroundGrid grid;
};

}  // namespace Ux::Ambula
