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

#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include <ceres/rotation.h>

#include <Eigen/Core>

#include "ambula/foundation/Line3.h"
#include "ambula/foundation/TrafoT.h"
#include "core/CancelInfo.h"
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

    // A line of the line LIDAR (its frame) paired with a line of the scanner (as the search
    // got it: moved by the start calibration).
    struct Correspondence {
        Line horizontalLine;
        Line verticalLine;
    };
    // Outer key: the horizontal line's key; inner key: the vertical line's key. Outer entries
    // are never empty.
    using CorrespondenceMap = std::map<long long, std::map<long long, Correspondence>>;

    // An estimate: the transform that moves the (start-moved) scanner lines into the line
    // LIDAR's frame, the line LIDAR's range correction, and what the solve said of it.
    struct OptimResult {
        std::set<const Correspondence*> inliers;
        std::map<const Correspondence*, double> residuals;
        double cost = 0.0;  // the solve's final cost; -1.0: not usable
        TrafoT<double> trafo;
        Eigen::Vector3d rotationStdDev = Eigen::Vector3d::Zero();
        Eigen::Vector3d translationStdDev = Eigen::Vector3d::Zero();
        double rangeScale = 1.0;
        double rangeOffset = 0.0;
    };

    // The distance of the infinite lines through a scanner line moved by [R t] and a line-
    // LIDAR line whose end points are range-corrected (scale * P + offset * P / |P|).
    // Blocks: translation (3), rotation quaternion w, x, y, z (4; normalised inside), range
    // offset (1), range scale (1). Parallel lines or a corrected segment of no length give NaN.
    struct SkewDistanceCostFunctor {
        SkewDistanceCostFunctor(const Line& horizontal, const Line& vertical);

        template <class T>
        bool operator()(const T* translation, const T* rotation, const T* offset, const T* scale, T* residual) const {
            using std::sqrt;
            using V = Eigen::Matrix<T, 3, 1>;
            T R[9];
            ceres::QuaternionToRotation(rotation, R);
            const Eigen::Map<const Eigen::Matrix<T, 3, 3, Eigen::RowMajor>> r(R);
            const V t(translation[0], translation[1], translation[2]);
            const V originA = r * verticalLine.origin.template cast<T>() + t;
            const V directionA = r * verticalLine.direction.template cast<T>();
            const V a = scale[0] * startPoint.template cast<T>() + offset[0] * startBeam.template cast<T>();
            const V b = scale[0] * endPoint.template cast<T>() + offset[0] * endBeam.template cast<T>();
            const V originB = (a + b) / T(2);
            V directionB = b - a;
            const T length2 = directionB.squaredNorm();
            if (length2 > T(0)) directionB /= sqrt(length2);
            const V n = directionA.cross(directionB);
            const T along = n.dot(originB - originA);
            residual[0] = sqrt(along * along) / sqrt(n.dot(n));
            return true;
        }

        Line horizontalLine;
        Line verticalLine;
        Eigen::Vector3d startPoint, startBeam, endPoint, endBeam;
    };

    // A run's start calibration and the half-widths of its search box around the estimate.
    struct Settings {
        TrafoEulerAndTrans start;
        TrafoEulerAndTrans range;
    };

    // timeTolerance (seconds) widens time spans when scanner and line-LIDAR data are matched;
    // it and range must be finite, timeTolerance not negative. A list of exactly one scan keeps
    // that scan for the debug export; other lists keep none. Progress ends at 100 (columns and
    // profiles too short to fit report no share of their own).
    MobileScannerSystemCalibration(const std::vector<const IMobileScanData*>& scans,
                                   std::shared_ptr<const SensorData> sensorData, const TrafoEulerAndTrans& range,
                                   double timeTolerance, std::shared_ptr<IProgress> progress);
    // The same for one scan (kept for the debug export); progress ends at 100.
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

    // The fine calibration: searches pairs and solves for x, y and yaw over a box that halves
    // each iteration, until the pairs stop growing, then refines with a robust loss and
    // settles: pairs searched afresh under the estimate and solved robustly until the inlier
    // pairs repeat, so that the result does not depend on the start. result: the transform
    // scanner -> line LIDAR (estimate * start); numCorrespondences: the estimate's inliers;
    // cost: its cost (-1.0: not usable). z, roll and pitch are the start's. On an exception
    // the outputs are unchanged. Progress: 3 % per iteration, the rest over the final pass and
    // the settling, 100 at the end; cancel is asked in the RANSACs and before each settling round.
    void run(const Settings& settings, TrafoT<double>& result, std::size_t& numCorrespondences, double& cost,
             std::shared_ptr<IProgress> progress, std::shared_ptr<Ux::ICancelInfo> cancel) const;

private:
    // What a run found: its estimate (before the start transform) and the correspondence
    // maps the estimate's pointers refer to.
    struct RunOutcome {
        OptimResult estimate;
        std::vector<std::unique_ptr<CorrespondenceMap>> maps;
        int iterations = 0;
        int ransacRuns = 0;
        int settlingRounds = 0;  // fresh searches and solves after the final pass
    };
    // Shows pairs in the host workspace: a folder `name` under the root with, per pair, a
    // point-set object holding the scanner column (moved by estimate * start) and the line
    // LIDAR's record, and the two lines. Needs the calibration's scan (a host point set);
    // without one it throws before anything is added. No operation of the library calls it.
    void createDebugFolder(const Kv_1_1::String& name, const TrafoT<double>& estimate, double rangeOffset,
                           double rangeScale, const CorrespondenceMap& correspondences, const Settings& settings) const;

    RunOutcome calibrate(const Settings& settings, std::shared_ptr<IProgress> progress,
                         std::shared_ptr<Ux::ICancelInfo> cancel) const;
    // Re-pairs and re-solves from the outcome's estimate until its inlier pairs stop changing
    // (see the source); the estimate stays when a round finds no usable solve. Each round
    // after the first advances progress by a tenth; cancel is asked before every round.
    void settle(const TrafoT<double>& start, double maxFinal, RunOutcome& outcome, std::shared_ptr<IProgress> progress,
                std::shared_ptr<Ux::ICancelInfo> cancel) const;
    // The 90 % point of the residuals on a 1e-4 grid, interpolated inside its bin; 0 when empty.
    static double quantile90(const std::map<const Correspondence*, double>& residuals);

    friend struct MobileScannerSystemCalibrationTestPeer;

    // Pairs of a horizontal line and the vertical lines it can have touched: overlapping
    // widened time spans, closest points inside both segments within maxDistance, and, with
    // corner transforms, a crossing inside both centrally projected segments for every corner
    // and a best in-segment distance of at most 1.0. Earlier pairs in `previous` are kept.
    static CorrespondenceMap determineCorrespondences(const CorrespondenceMap& previous, const LineMap& horizontal,
                                                      const LineMap& vertical, double maxDistance,
                                                      const std::vector<TrafoT<double>>* cornerTransforms,
                                                      double timeTolerance, std::shared_ptr<IProgress> progress);
    static std::size_t countCorrespondences(const CorrespondenceMap& map);
    static std::vector<const Correspondence*> flattenCorrespondences(const CorrespondenceMap& map);

    // One least-squares solve over S (x, y, yaw and, unless fixed, range scale and offset).
    // Returns the final cost, or -1.0 when the solve or its covariance is not usable; an
    // unusable solve leaves the result as it was.
    double optimizeCorrespondences(const std::set<const Correspondence*>& correspondences, bool fixScale,
                                   bool fixOffset, const double* tukeyScale, OptimResult& result) const;
    // RANSAC over the whole map.
    OptimResult optimizeCorrespondences(const CorrespondenceMap& correspondences, bool fixScale, bool fixOffset,
                                        std::shared_ptr<IProgress> progress,
                                        std::shared_ptr<Ux::ICancelInfo> cancel) const;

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

// A rotation quaternion (w, x, y, z) changed only by a turn about the outer z axis:
// x_plus_delta = q(z, delta) * x. Plus and Minus serve as a one-dimensional manifold.
struct ZRot {
    template <class T>
    bool operator()(const T* x, const T* delta, T* xPlusDelta) const {
        const T angleAxis[3] = {T(0), T(0), delta[0]};
        T dq[4];
        ceres::AngleAxisToQuaternion(angleAxis, dq);
        ceres::QuaternionProduct(dq, x, xPlusDelta);
        return true;
    }
    template <class T>
    bool Plus(const T* x, const T* delta, T* xPlusDelta) const {
        return (*this)(x, delta, xPlusDelta);
    }
    // The turn about z that takes x to y: twice the angle of y * conj(x) about z.
    template <class T>
    bool Minus(const T* y, const T* x, T* yMinusX) const {
        const T conjugate[4] = {x[0], -x[1], -x[2], -x[3]};
        T q[4];
        ceres::QuaternionProduct(y, conjugate, q);
        using std::atan2;
        yMinusX[0] = T(2) * atan2(q[3], q[0]);
        return true;
    }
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
MobileScannerSystemCalibration::Line operator*(const TrafoT<double>& t,
                                               const MobileScannerSystemCalibration::Line& line);

}  // namespace Ux::Ambula
