#pragma once
// MobileScannerSystemCalibration: the fine calibration of the mounting between the rotating-
// head scanner and the line LIDAR, from pairs of straight lines.
//
// Construction extracts, once, the lines both sensors saw:
//   - vertical lines: fitted along the scanner's columns (near-vertical, in the scanner's own
//     frame), from the points of the band around the scanner's horizontal plane where the
//     line LIDAR's plane can lie;
//   - horizontal lines: fitted along the line LIDAR's profiles (near-horizontal, in its
//     frame), from the profile points measured while some vertical line was seen.
// Both maps are keyed by the integer time of the middle point of the line's fitted points.
//
// The constructors' `range` bounds where the line LIDAR's plane can lie: it is a box of
// half-widths around zero (translation x, y, z, then angles about X, Y, Z), not around a start
// calibration, since the band of usable scanner points lies around the scanner's own
// horizontal plane. It must therefore reach down to the line LIDAR's plane (on the rig 0.45 m
// below the scanner: a z half-width of 0.6 m serves). The run takes its own, narrower range.
//
// Errors: Ux::InternalErrorException with the source file "MobileScannerSystemCalibration".

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include <Eigen/Core>

#include "ambula/foundation/Line3.h"
#include "ambula/foundation/TrafoT.h"
#include "core/Progress.h"
#include "data/IMobileScanData.h"
#include "data/SensorData.h"

namespace Ux::Ambula {

class MobileScannerSystemCalibration {
public:
    struct LineInfo {
        long long startTime = 0;  // integer time of the first fitted point
        long long endTime = 0;    // integer time of the last fitted point
        std::int32_t numPoints = 0;
        double firstPointIndex = 0.0;  // index of the first fitted point in the fit's list
        long long scanLine = -1;       // scanner column, or integer time of the profile's record
    };
    using Line = Line3<double, LineInfo>;
    using LineMap = std::map<long long, Line>;

    // Six parameters: translation x, y, z, then Euler angles about X, Y, Z (R = Rx Ry Rz, so
    // a point is turned about Z first). A calibration, or the half-widths of a search box.
    struct TrafoEulerAndTrans {
        Eigen::Vector3d translation = Eigen::Vector3d::Zero();
        Eigen::Vector3d eulerAngles = Eigen::Vector3d::Zero();
    };

    // A point (scanner or line-LIDAR frame) and its time in seconds -> true to discard it.
    using PointFilter = std::function<bool(Eigen::Vector3f, double)>;

    // Disjoint integer-time windows start -> end (start <= t < end), widened by a tolerance.
    struct TimeWindowSet {
        std::map<long long, long long> windows;
        std::uint64_t ticksPerSecond = 0;
        double maxSpan = 0.1;    // seconds: longer spans open no window
        double tolerance = 0.0;  // seconds on both sides

        // Adds [start - tolerance, end + tolerance] (seconds), merged with every window it
        // overlaps; false (nothing added) for a span longer than maxSpan.
        bool add(double start, double end);
        bool contains(long long time) const;
    };

    // timeTolerance (seconds) widens time spans when scanner and line-LIDAR data are matched;
    // it and range must be finite, timeTolerance not negative.
    MobileScannerSystemCalibration(const std::vector<const IMobileScanData*>& scans,
                                   std::shared_ptr<const SensorData> sensorData, const TrafoEulerAndTrans& range,
                                   double timeTolerance, std::shared_ptr<IProgress> progress);
    // The same for one scan, which is kept for the debug export; progress ends at 100.
    MobileScannerSystemCalibration(const IMobileScanData* scan, std::shared_ptr<const SensorData> sensorData,
                                   const TrafoEulerAndTrans& range, double timeTolerance,
                                   std::shared_ptr<IProgress> progress);
    MobileScannerSystemCalibration(const MobileScannerSystemCalibration&) = default;
    MobileScannerSystemCalibration(MobileScannerSystemCalibration&&) = default;
    MobileScannerSystemCalibration& operator=(const MobileScannerSystemCalibration&) = default;
    MobileScannerSystemCalibration& operator=(MobileScannerSystemCalibration&&) = default;
    ~MobileScannerSystemCalibration() = default;

    const LineMap& getVerticalLines() const { return verticalLines; }
    const LineMap& getHorizontalLines() const { return horizontalLines; }

    static TrafoT<double> getTrafo(const Eigen::Vector3d& translation, const Eigen::Vector3d& eulerAngles);

private:
    friend struct MobileScannerSystemCalibrationTestPeer;

    // Region-growing line fit over points ordered along a scan line (see the source).
    static LineMap fitLines(std::vector<Eigen::Vector3f> points, const std::vector<long long>& times,
                            const double& maxDistance, const double& maxGap, bool vertical);

    static TrafoT<double> getTrafo(const Eigen::Matrix<double, 6, 1>& parameters);
    // The 64 corners of the box centre +- range; corner k takes parameter j's maximum when
    // bit 5 - j of k is set.
    static std::vector<TrafoT<double>> getMinMaxTrafos(const TrafoEulerAndTrans& centre,
                                                       const TrafoEulerAndTrans& range);
    static void getTrafos(const Eigen::Matrix<double, 6, 2>& minMax, std::vector<TrafoT<double>>& out);
    static void getTrafosInternal(const Eigen::Matrix<double, 6, 2>& minMax, Eigen::Matrix<double, 6, 1> current,
                                  std::vector<TrafoT<double>>& out, int depth);

    static LineMap findVerticalLines(const IMobileScanData* scan, std::shared_ptr<IProgress> progress,
                                     PointFilter filter);
    static LineMap findHorizontalLines(std::shared_ptr<const SensorData> sensorData,
                                       std::shared_ptr<IProgress> progress, PointFilter filter);

    const IMobileScanData* scan = nullptr;
    std::shared_ptr<const SensorData> sensorData;
    double timeTolerance = 0.0;
    LineMap verticalLines;
    LineMap horizontalLines;
};

// The distance of the infinite lines through a and b. When flag or connection is given, the
// parameters of the closest points are computed: flag receives inSegment(ta, a) and, only when
// a passes, inSegment(tb, b) (not written without a predicate); connection receives the vector
// from a's closest point to b's. Parallel lines give non-finite values.
double skewDistance(const MobileScannerSystemCalibration::Line& a, const MobileScannerSystemCalibration::Line& b,
                    const std::function<bool(const double&, const MobileScannerSystemCalibration::Line&)>* inSegment,
                    bool* flag, Eigen::Vector3d* connection);

// The line moved by t: direction R d, origin R o + t ((0, 0, 0) for an invalid t); segment
// parameters and payload unchanged.
MobileScannerSystemCalibration::Line operator*(const TrafoT<double>& t, const MobileScannerSystemCalibration::Line& line);

}  // namespace Ux::Ambula
