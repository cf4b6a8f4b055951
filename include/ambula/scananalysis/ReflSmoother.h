#pragma once
// ReflSmoother: evens out the grey values (reflectances) that different strips of the scans
// give one surface.
//
// writeCompensationImages cuts every scan into column windows (subscans), files the pixels
// of every subscan into a voxel grid over the world box of all scans, lets a Ux::ColorBalancer
// compare the subscans' grey values voxel by voxel (one source per subscan) and balance every
// pixel, and writes one compensation image per scan ("<directory>/<scan name>/0.png", 8-bit,
// rows x columns, 0 = no value). applyCompensation reads a scan's images back and rewrites
// its reflectances through the inverse of the grey map.
//
// Scan names become folder names: a name that is empty, "." or "..", or holds '/', '\' or
// NUL is refused (Ux::InternalErrorException naming the scan) before anything is computed.
//
// Memory: every pixel of every subscan is filed once per subscan that covers it (overlaps
// twice) and kept until the run ends, as a VoxelPt of 12 bytes, plus its share of the hash
// map: about 12 bytes x pixels x (1 + overlap / split angle) x 2 (both halves) at most.

#include <map>
#include <memory>
#include <unordered_map>
#include <vector>

#include <opencv2/core.hpp>

#include "ambula/foundation/VoxelGrid.h"
#include "core/CancelInfo.h"
#include "core/Progress.h"
#include "data/IMobileScanData.h"
#include "data/Trajectory.h"
#include "kv/Directory.h"
#include "kv/SmartPtr.h"
#include "ux/ColorBalancer.h"
#include "ux/ScanColor.h"

namespace Ux::Ambula {

class ReflSmoother {
public:
    struct Param {
        int numberOfSubdivisionLevels;
        double cellUnitSize;
        double gaussianMean;
        double gaussianStdDev;
        double phiSplitAngle;
        double phiSplitAngleOverlap;
        int targetPointsPerScanlineForAveraging;

        // Reads the seven "ReflSmoother_..." options, in this order.
        Param();
        // Throws Ux::InternalErrorException for an invalid set.
        void checkConsistency() const;
    };

    struct Window {
        int firstColumn = 0;
        int lastColumn = 0;  // inclusive
    };

    struct VoxelPt {
        int column;
        int row;
        bool forAveraging;
    };
    static_assert(sizeof(VoxelPt) <= 12, "a filed pixel takes at most 12 bytes");

    using Grid = Ux::VoxelGrid<std::vector<VoxelPt>, Kv_1_1::Vec3d<double>,
                               std::unordered_map<Kv_1_1::Vec3d<int>, std::vector<VoxelPt>>>;

    struct IndexedGrid {
        int index = 0;
        Grid grid;
        Window window;
    };

    static void writeCompensationImages(const std::vector<IMobileScanData*>& scans, const Trajectory& trajectory,
                                        Kv_1_1::SmartPtr<const Kv_1_1::Directory> directory,
                                        std::shared_ptr<IProgress> progress, std::shared_ptr<Ux::ICancelInfo> cancel);
    static void applyCompensation(IMobileScanData* scan, Kv_1_1::SmartPtr<const Kv_1_1::Directory> directory);

    // The world box of the scans: the union of every scan's box and the origin.
    static Ux::BoundingBoxTemplate<double> computeGlobalBoundingBox(const std::vector<const IMobileScanData*>& scans,
                                                                    const Trajectory& trajectory);
    // The raw reflectance per grey value (entries that no raw value reaches: the nearest
    // filled entry, the one below first).
    static std::vector<std::uint16_t> inverseGreyTable(const Ux::ScanColorResolver& resolver);

private:
    friend struct ReflSmootherTestAccess;

    ReflSmoother(std::vector<const IMobileScanData*> scans, const Trajectory& trajectory,
                 Ux::BoundingBoxTemplate<double> boundingBox, Param param);
    ~ReflSmoother();
    ReflSmoother(const ReflSmoother&) = delete;
    ReflSmoother& operator=(const ReflSmoother&) = delete;

    static std::vector<std::map<const IMobileScanData*, cv::Mat>> createCompensationImages(
        const std::vector<IMobileScanData*>& scans, const Trajectory& trajectory, std::shared_ptr<IProgress> progress,
        std::shared_ptr<Ux::ICancelInfo> cancel);
    static void applyCompensation(IMobileScanData* scan, const std::vector<cv::Mat>& images);

    std::vector<Window> setupSubscans(const IMobileScanData* scan);
    Grid calculateGrid(const Window& window, const IMobileScanData* scan) const;
    std::map<const IMobileScanData*, cv::Mat> run(std::shared_ptr<IProgress> progress,
                                                  std::shared_ptr<Ux::ICancelInfo> cancel);
    void insertGrid(const IMobileScanData* scan, const IndexedGrid& grid);
    int performColorBalancing(const IMobileScanData* scan, IndexedGrid& grid, cv::Mat& image);
    int visitGridForStatisticsCalculation(const IMobileScanData* scan, const Ux::BoundingBoxTemplate<double>& voxelBox,
                                          Kv_1_1::GeneralVisitor<const Ux::CompactScanPt&>& visitor,
                                          const std::vector<VoxelPt>& pixels) const;
    int visitGridForSmoothing(const IMobileScanData* scan, const Ux::BoundingBoxTemplate<double>& voxelBox,
                              Kv_1_1::GeneralVisitor<Ux::CompactScanPt&>& visitor, std::vector<VoxelPt>& pixels,
                              cv::Mat& image);
    unsigned gridDimension() const;

    Param param;
    std::vector<const IMobileScanData*> scans;
    const Trajectory* trajectory;
    std::unique_ptr<Ux::ColorBalancer> colorBalancer;
    std::map<const IMobileScanData*, Kv_1_1::SmartPtr<Ux::ScanColorResolver>> colorResolvers;
    Ux::BoundingBoxTemplate<double> boundingBox;
    std::map<const IMobileScanData*, std::vector<IndexedGrid>> indexedGrids;
};

}  // namespace Ux::Ambula
