#pragma once
// CorrelationBasedMobileScannerRoughSystemCalibration: a rough height offset and yaw of the
// line LIDAR against the rotating-head scanner, found by comparing distances.
//
// The line LIDAR measured distances in its plane over time; the scanner, whose head turns,
// saw that plane in every column. For each candidate z offset the constructor picks from
// every scan the points on the slice at height -z of the scanner's frame (at most one per
// column: "horizontal points"), and keeps all line-LIDAR sweeps as a matrix of distances by
// angle bin (rows) and sweep (columns). The correlations then compare differences of scanner
// distances with the same differences of line-LIDAR distances predicted for every trial yaw:
//   - pixel correlations: a point against the point pixelDistance places earlier;
//   - temporal correlations: a point against the same direction seen at another time,
//     interpolated between two consecutive points.
// Each gives, per z offset, a matrix of median residuals (rows: angle bins of the points,
// columns: yaw shifts k * angularStep); the peaks are the minima of the columns' medians,
// and getBestPeak picks the offset with the best score if every offset agrees on its yaw.
//
// Angles are wrapped into [0, 2 pi). All extraction happens in the constructors; afterwards
// the object is read-only and every query is const and may run concurrently.
//
// Memory: the distance matrix (bins x sweeps) and each correlation matrix (nb x nb, with
// nb = 1 + 2 pi / angularStep) are refused with an internal error when they would exceed
// kMaxMatrixBytes, before anything is allocated.
//
// Errors are Ux::InternalErrorException with the source file
// "CorrelationBasedMobileScannerSystemRoughCalibration"; cancellation is CancelException.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include <Eigen/Core>
#include <opencv2/core.hpp>

#include "ambula/calibration/RoughSystemCalibrationPeak.h"
#include "core/CancelInfo.h"
#include "core/Progress.h"
#include "data/IMobileScanData.h"
#include "mapping/RangefinderData.h"

namespace Ux::Ambula {

class CorrelationBasedMobileScannerRoughSystemCalibration {
public:
    using RangeData = std::map<long long, std::shared_ptr<const mapping::RangefinderData>>;
    using DistanceMatrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

    // The largest matrix (distance or correlation) the calibration allocates: 1 GiB.
    static constexpr std::uint64_t kMaxMatrixBytes = std::uint64_t{1} << 30;

    // One scanner point on the slice of one z offset.
    struct HorizontalPoint {
        double angle;     // atan2(y, x) in the scanner's frame, [0, 2 pi)
        double distance;  // |p|, metres (single precision)
        long long time;   // integer time of the pixel
    };

    // A point paired with another view of its direction, interpolated between the two
    // consecutive points index0 and index1 = index0 + 1 of the sequence.
    struct TemporalCorrelation {
        std::uint64_t index;
        std::uint64_t index0;
        double weight0;
        std::uint64_t index1;
        double weight1;
    };

    struct MedianPeak {
        double angle;   // yaw shift: column index * angularStep
        double median;  // median residual of the column (metres), smaller is better
    };
    // Per z offset the kept minima, best first.
    using PeakMap = std::map<double, std::vector<MedianPeak>>;

    // Scans in list order, with the line LIDAR's sweeps (integer time -> record). Progress
    // advances by 100 / scans after each scan, then the cancel object is asked.
    CorrelationBasedMobileScannerRoughSystemCalibration(const std::vector<const IMobileScanData*>& scans,
                                                        const RangeData& scans2D, std::vector<double> zOffsets,
                                                        std::shared_ptr<IProgress> progress,
                                                        std::shared_ptr<Ux::ICancelInfo> cancel);
    CorrelationBasedMobileScannerRoughSystemCalibration(const IMobileScanData* scan, const RangeData& scans2D,
                                                        std::vector<double> zOffsets,
                                                        std::shared_ptr<IProgress> progress,
                                                        std::shared_ptr<Ux::ICancelInfo> cancel);
    // The sweeps come from the scan's own sensor data, sensor "scan".
    CorrelationBasedMobileScannerRoughSystemCalibration(const IMobileScanData* scan, std::vector<double> zOffsets,
                                                        std::shared_ptr<IProgress> progress,
                                                        std::shared_ptr<Ux::ICancelInfo> cancel);

    CorrelationBasedMobileScannerRoughSystemCalibration(const CorrelationBasedMobileScannerRoughSystemCalibration&) =
        default;
    CorrelationBasedMobileScannerRoughSystemCalibration(CorrelationBasedMobileScannerRoughSystemCalibration&&) =
        default;
    CorrelationBasedMobileScannerRoughSystemCalibration& operator=(
        const CorrelationBasedMobileScannerRoughSystemCalibration&) = default;
    CorrelationBasedMobileScannerRoughSystemCalibration& operator=(
        CorrelationBasedMobileScannerRoughSystemCalibration&&) = default;
    ~CorrelationBasedMobileScannerRoughSystemCalibration() = default;

    // Rows: angle bins of the line LIDAR; columns: its sweeps in time order; NaN: no point.
    const DistanceMatrix& getScan2DDistances() const { return scan2DDistances; }

    // z offset -> nb x nb matrix (CV_64F) of median residuals, NaN where a bin holds 2
    // residuals or fewer.
    std::map<double, cv::Mat> calculatePixelCorrelations(double angularStep, std::size_t pixelDistance) const;
    std::map<double, cv::Mat> calculateTemporalCorrelations(double angularStep, std::size_t correlationsPerBin) const;

    PeakMap determinePixelCorrelationPeaks(double angularStep, std::size_t pixelDistance) const;
    PeakMap determineTemporalCorrelationPeaks(double angularStep, std::size_t correlationsPerBin) const;
    // The offset with the best score, if every offset has a peak within tolerance (radians,
    // circularly) of its yaw.
    static RoughSystemCalibrationPeak getBestPeak(const PeakMap& peaks, double tolerance);

private:
    friend struct CorrelationRoughCalibrationTestPeer;

    void extractHokuyoData(const RangeData& scans2D);
    void extractHorizontalPoints(const IMobileScanData* scan, std::vector<double> zOffsets);
    // Per distance band d = 0, 1, ... while d < maxDistance + 1: the rows of the first half
    // (from column 0) and of the second half (from column secondHalf, or column 0 again
    // without a second half) whose polar angles come closest to looking at height -z at
    // horizontal distance d + 0.5.
    static std::vector<std::pair<std::int32_t, std::int32_t>> rowWindows(const IMobileScanData* scan, double z,
                                                                         double maxDistance, int rows, int secondHalf);
    std::vector<double> calculateInterpolatedHokuyoDistances(double yaw,
                                                             const std::vector<HorizontalPoint>& points) const;

    std::vector<double> calculatePixelCorrelations(double yaw, double angularStep, std::size_t pixelDistance,
                                                   const std::vector<HorizontalPoint>& points) const;
    std::vector<double> calculateTemporalCorrelations(double yaw, double angularStep,
                                                      const std::vector<TemporalCorrelation>& correlations,
                                                      const std::vector<HorizontalPoint>& points) const;
    std::vector<TemporalCorrelation> determineTemporalCorrelations(double angularStep, std::size_t correlationsPerBin,
                                                                   const std::vector<HorizontalPoint>& points) const;
    static PeakMap determineCorrelationPeaks(double angularStep, const std::map<double, cv::Mat>& correlations);

    // The two sweeps around each point's time (columns k0 < 0: none) and the point's fraction
    // of the way between them; the same for every yaw, so the matrices work them out once.
    struct TimeBracket {
        Eigen::Index k0 = -1;
        Eigen::Index k1 = -1;
        double a = 0.0;
    };
    std::vector<TimeBracket> bracketTimes(const std::vector<HorizontalPoint>& points) const;
    std::vector<double> interpolateDistances(double yaw, const std::vector<HorizontalPoint>& points,
                                             const std::vector<TimeBracket>& brackets) const;
    std::vector<double> pixelColumn(double yaw, double angularStep, std::size_t pixelDistance,
                                    const std::vector<HorizontalPoint>& points,
                                    const std::vector<TimeBracket>& brackets) const;
    std::vector<double> temporalColumn(double yaw, double angularStep,
                                       const std::vector<TemporalCorrelation>& correlations,
                                       const std::vector<HorizontalPoint>& points,
                                       const std::vector<TimeBracket>& brackets) const;

    DistanceMatrix scan2DDistances;
    std::map<long long, std::int32_t> scanTimeToColumn;
    double angularResolution = 0.0;
    std::map<double, std::vector<HorizontalPoint>> horizontalPoints;
};

// The local maxima of a sampled curve that stand out from their surroundings by more than a
// minimum prominence (null: a quarter of the curve's range), in ascending order; with
// allowEndPeaks false the first and last sample are never peaks. Single-precision
// arithmetic. Throws std::length_error for fewer than two samples.
std::vector<int> findPeaks(std::vector<float> values, const float* minProminence, bool allowEndPeaks);
std::vector<int> findPeaks(std::vector<double> values, const double* minProminence, bool allowEndPeaks);

}  // namespace Ux::Ambula
