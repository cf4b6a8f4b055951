/*
 * Keeps one filter's grid, settings and finished masks together and lends them to the verification
 * functions. The short private wrappers pass this filter's grid or cell size to free functions of
 * the same names, so one voxel key means the same cell in each step. Of the two concurrent map
 * types, both let parallel tasks insert keys at once, but only the pixel lists may also grow in
 * parallel; a plain vector of runs needs a single writer per key.
 */
#pragma once
// The moving objects filter behind MovingObjectsFilter::build: the constructor runs the whole
// filter (ground grid, range-data misses image, verification against the scans), afterwards
// only the mask query is used.

#include <memory>
#include <unordered_map>
#include <vector>

#include <opencv2/core.hpp>

#include "ambula/scananalysis/MovingObjectsFilter.h"
#include "ambula/scananalysis/MovingObjectsVerification.h"
#include "ambula/scananalysis/RangeDataMisses.h"

#include <tbb/concurrent_unordered_map.h>
#include <tbb/concurrent_vector.h>

namespace Ux::Ambula {

class MovingObjectsFilterImpl : public MovingObjectsFilter {
public:
    MovingObjectsFilterImpl(const Settings& settings, const Trajectory& trajectory, const TrafoT<double>& deviceTrafo,
                            const Eigen::Quaternion<double>& rotation, const LineScans& lineScans,
                            const std::vector<const IMobileScanData*>& scans, std::shared_ptr<IProgress> progress,
                            std::shared_ptr<Ux::ICancelInfo> cancel);

    // Hands out a reference, not a copy. Copying a cv::Mat still shares its pixels, so a caller
    // that wants to edit the mask has to clone it first.
    const cv::Mat& getMovingObjectsMask(const IMobileScanData* scan) const override;

    // The reference points at a member, so it is valid only as long as this filter lives.
    const GroundGrid& groundGrid() const { return grid; }

    using ColRange = Ux::Ambula::ColRange;

private:
    // The phase operations on this filter's grid and settings (ambula/scananalysis/MovingObjectsVerification.h).
    std::vector<cv::Rect> voxelRects(const VoxelKey& key, const std::vector<ColRange>& runs,
                                     const ScanPixelRayLookup& lookup) const {
        return Ux::Ambula::voxelRects(key, runs, lookup, grid);
    }
    std::vector<FreeRange> freeRangesOfVoxel(const VoxelKey& key, const ScanPixelRayLookup& lookup,
                                             const IMobileScanData* scan) const {
        return Ux::Ambula::freeRangesOfVoxel(key, lookup, scan, grid);
    }
    // Uses settings.cellSize, while checkVoxelRanges reaches the same free function with the
    // grid's cell size. The two values must agree, or the depth margin for marking a pixel would
    // depend on the path taken.
    std::int64_t markMovingPixels(cv::Mat& mask, const IMobileScanData* scan, const cv::Rect& rect,
                                  const std::vector<FreeRange>& views, const SequencePixelRayLookup& lookups) const {
        return Ux::Ambula::markMovingPixels(mask, scan, rect, views, lookups, settings.cellSize);
    }
    // Writes to out only when the voxel has runs but no free range; otherwise out keeps its old
    // content, so pass it in empty.
    std::int64_t checkVoxelRanges(cv::Mat& mask, const IMobileScanData* scan, const std::vector<ColRange>& runs,
                                  const VoxelKey& key, const SequencePixelRayLookup& rotated,
                                  const SequencePixelRayLookup& lookups, std::vector<ColRange>& out) const {
        return Ux::Ambula::checkVoxelRanges(mask, scan, runs, key, rotated, lookups, grid, out);
    }
    // Takes no grid of its own because the free function reads it from hits. The hits must
    // therefore be counted on this filter's grid, or key would name a different cell.
    std::int64_t checkVoxelLevel(cv::Mat& mask, const IMobileScanData* scan, const ColumnHitMap& hits,
                                 const VoxelKey& key, const SequencePixelRayLookup& rotated,
                                 const SequencePixelRayLookup& lookups, std::vector<ColRange>& out) const {
        return Ux::Ambula::checkVoxelLevel(mask, scan, hits, key, rotated, lookups, out);
    }

    cv::Mat createRangeDataMissesImg(const LineScans& lineScans, const TrafoT<double>& inverseDeviceTrafo,
                                     const Eigen::Quaternion<double>& rotation, const Trajectory& trajectory,
                                     const std::shared_ptr<IProgress>& progress,
                                     const std::shared_ptr<Ux::ICancelInfo>& cancel) const;
    void verifyUsingScans(const cv::Mat& missesImage, const std::vector<const IMobileScanData*>& scans,
                          const TrafoT<float>& deviceTrafo, const Eigen::Quaternion<float>& rotation,
                          const std::shared_ptr<IProgress>& progress, const std::shared_ptr<Ux::ICancelInfo>& cancel);
    using VoxelMapOfRuns = tbb::concurrent_unordered_map<VoxelKey, std::vector<ColRange>, KeyHash>;
    using VoxelMapOfPixels = tbb::concurrent_unordered_map<VoxelKey, tbb::concurrent_vector<Eigen::Vector2i>, KeyHash>;
    // The vertical extension of one candidate voxel out of the band.
    void extendVertically(const VoxelKey& key, const std::vector<cv::Rect>& rects, cv::Mat& mask,
                          const IMobileScanData* scan, const ColumnHitMap& hits, const VerificationLevels& levels,
                          const SequencePixelRayLookup& rotatedLookup, const SequencePixelRayLookup& identityLookup,
                          VoxelMapOfRuns& extensions, const std::shared_ptr<Ux::ICancelInfo>& cancel) const;
    // Grows one contour's marked pixels over their connected surface into the grown pixels.
    void growRegion(const std::vector<cv::Point>& contour, const cv::Mat& mask, const IMobileScanData* scan,
                    const ColumnHitMap& hits, const Eigen::Quaternionf& rotation, VoxelMapOfPixels& grown) const;
    // All-zero masks of their scans' own sizes.
    void setEmptyMasks(const std::vector<const IMobileScanData*>& scans);

    // Keyed by the scan's address, so a mask is found only through the same pointer. The map does
    // not own the scans.
    std::unordered_map<const IMobileScanData*, cv::Mat> masks;
    Settings settings;
    // Members are initialised in declaration order, so an initialiser of the grid may read
    // settings, but not the reverse.
    GroundGrid grid;
};

}  // namespace Ux::Ambula
