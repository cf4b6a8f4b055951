/*
 * Finds the yaw between a 3D scanner and a 2D range sensor, and the z offset that fits best, by
 * comparing how their ranges change. Construction fills a table of 2D ranges by angle and time,
 * and a list of 3D points per z offset. The correlation methods try one yaw per matrix column and
 * store the median mismatch per angle bin. Peak detection scores the columns, negates the scores
 * so that findPeaks sees low mismatches as maxima, and getBestPeak picks one offset whose yaw the
 * others must confirm. The calculations only read the constructed data, so columns can run in
 * parallel.
 */
#include "ambula/calibration/CorrelationBasedMobileScannerSystemRoughCalibration.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include <tbb/blocked_range.h>

#include "ambula/calibration/CalibrationOptionKeys.h"
#include "ambula/foundation/Exceptions.h"
#include "ambula/foundation/InternalError.h"
#include "ambula/foundation/ParallelFor.h"
#include "ambula/foundation/PeriodicValue.h"
#include "data/TimeConversion.h"
#include "ux/Polar3d.h"

namespace Ux::Ambula {

namespace {

constexpr double kTwoPi = 6.283185307179586;
constexpr double kHalfPi = 1.5707963267948966;
constexpr double kResidualStep = 0.0001;
// Key under which the constructor without separate range data looks up the 2D records in the
// scan's sensor data.
constexpr const char* kTwoDSensorName = "scan";

using Calibration = CorrelationBasedMobileScannerRoughSystemCalibration;

// Brings an angle into one turn. The bin computations cast its result to an integer and rely on it
// lying in [0, 2 pi).
double wrap(double angle) { return PeriodicValue(angle, kTwoPi).value; }

// True when the step rounds to 0 at a precision of 1e-6, or is not a usable step at all.
bool stepTooSmall(double step) { return !std::isfinite(step) || step <= 0.0 || std::llround(step * 1e6) == 0; }

// The number of angle bins (and yaw shifts) 1 + trunc(2 pi / step), from the same
// reciprocal as binOf, so every angle in [0, 2 pi) has a bin below it.
struct AngleBins {
    // With a step of 0.5, 2 pi / 0.5 is 12.57, so there are 13 bins and the last one, from 6.0 on,
    // is narrower than the rest.
    explicit AngleBins(double step) : inverse(1.0 / step), count(1 + static_cast<std::size_t>(kTwoPi * inverse)) {}
    std::size_t binOf(double angle) const {
        const std::size_t b = static_cast<std::size_t>(angle * inverse);
        // The clamp keeps an angle of a full turn or slightly more in the last bin instead of
        // indexing past the end.
        return std::min(b, count - 1);
    }
    // Must stay declared before count: members are initialised in declaration order, and count is
    // computed from inverse.
    double inverse;
    std::size_t count;
};

// Refuses a rows x columns matrix of doubles beyond the bound, before it is allocated.
void checkMatrixSize(std::uint64_t rows, std::uint64_t columns) {
    // Comparing against a quotient avoids forming rows * columns, which could wrap around and slip
    // under the bound. Zero rows are let through before the division.
    const std::uint64_t limit = Calibration::kMaxMatrixBytes / sizeof(double);
    if (rows != 0 && columns > limit / rows) {
        Kv_1_1::String message("Correlation matrix too large: ");
        message << static_cast<unsigned long long>(rows) << " x " << static_cast<unsigned long long>(columns);
        AMBULA_THROW(message);
    }
}

// The per-bin residual statistic: a median on a 0.0001 grid, NaN with 2 values or fewer.
// It gives what one StatisticValLimitsSetRounded per bin gives (the residual's grid bin
// floor(r / step), clamped to 32 bits; the median the first bin at which the cumulative share
// reaches one half, compared as count * (1 / n)), from one flat list sorted once instead of a
// map per bin: a column of the correlation matrix holds hundreds of bins.
class BinResiduals {
public:
    explicit BinResiduals(std::size_t bins) : bins_(bins) {}
    void add(std::size_t bin, double residual) {
        // A NaN has no place in the sort order and would distort the count the median is taken
        // from.
        if (std::isnan(residual)) return;
        const double grid = std::floor(residual / kResidualStep);
        constexpr double lowest = std::numeric_limits<std::int32_t>::min();
        constexpr double highest = std::numeric_limits<std::int32_t>::max();
        // The clamp comes before the cast because converting an out-of-range double to a 32-bit
        // integer is undefined behaviour.
        const std::int32_t g = !(grid >= lowest) ? std::numeric_limits<std::int32_t>::min()
                               : grid > highest  ? std::numeric_limits<std::int32_t>::max()
                                                 : static_cast<std::int32_t>(grid);
        entries_.emplace_back(bin, g);
    }
    std::vector<double> values() {
        std::vector<double> out(bins_, std::numeric_limits<double>::quiet_NaN());
        // Pairs sort by angle bin first and grid value second, so a bin becomes one contiguous run
        // whose values ascend, which is what the median search below needs.
        std::sort(entries_.begin(), entries_.end());
        for (std::size_t first = 0; first < entries_.size();) {
            std::size_t last = first;
            while (last < entries_.size() && entries_[last].first == entries_[first].first) ++last;
            const std::size_t n = last - first;
            // Bins with too few residuals keep the NaN they were filled with; the column score
            // later skips non-finite entries.
            if (n > 2) {
                const double inverse = 1.0 / static_cast<double>(n);
                // Takes the lower median: with 4 entries the second is chosen (2 * 0.25 reaches
                // 0.5), with 3 also the second. The result is the lower edge of its grid bin, so a
                // residual of 0.00037 counts as 0.0003.
                for (std::size_t i = first; i < last; ++i)
                    if (0.5 <= static_cast<double>(i - first + 1) * inverse) {
                        out[entries_[first].first] = static_cast<double>(entries_[i].second) * kResidualStep;
                        break;
                    }
            }
            first = last;
        }
        return out;
    }

private:
    std::size_t bins_;
    std::vector<std::pair<std::size_t, std::int32_t>> entries_;  // (angle bin, residual's grid bin)
};

// Runs column(k) for every yaw shift k in parallel and stores the results as matrix columns.
template <class Column>
cv::Mat correlationMatrix(std::size_t nb, const Column& column) {
    checkMatrixSize(nb, nb);
    cv::Mat matrix(static_cast<int>(nb), static_cast<int>(nb), CV_64F, cv::Scalar(0.0));
    // No locking is needed, because a yaw shift k writes to column k alone. The functor must
    // return at least nb values, one per angle bin, and must be callable from several threads at
    // once.
    Ux::Ambula::parallelFor(tbb::blocked_range<std::size_t>(0, nb), [&](const tbb::blocked_range<std::size_t>& range) {
        for (std::size_t k = range.begin(); k < range.end(); ++k) {
            const std::vector<double> values = column(k);
            for (std::size_t b = 0; b < nb; ++b)
                matrix.at<double>(static_cast<int>(b), static_cast<int>(k)) = values[b];
        }
    });
    return matrix;
}

void checkScan(const IMobileScanData* scan) {
    if (scan == nullptr) AMBULA_THROW("No scan provided.");
}

}  // namespace

// --- construction ---

Calibration::CorrelationBasedMobileScannerRoughSystemCalibration(const std::vector<const IMobileScanData*>& scans,
                                                                 const RangeData& scans2D, std::vector<double> zOffsets,
                                                                 std::shared_ptr<IProgress> progress,
                                                                 std::shared_ptr<Ux::ICancelInfo> cancel) {
    // All pointers are tested before any extraction, so a null late in the list fails before the
    // expensive work starts.
    for (const IMobileScanData* scan : scans) checkScan(scan);
    extractHokuyoData(scans2D);
    for (const IMobileScanData* scan : scans) {
        // Points of several scans gather in the same per-offset lists. The offsets are passed by
        // copy, since the callee sorts and deduplicates its own.
        extractHorizontalPoints(scan, zOffsets);
        if (progress) progress->addProgress(100.0 / static_cast<double>(scans.size()));
        AMBULA_CHECK_CANCEL(cancel);
    }
    if (progress) progress->setProgress(100.0);
}

// Wraps the scan in a one-element list; a null scan is caught by the constructor this one
// delegates to.
Calibration::CorrelationBasedMobileScannerRoughSystemCalibration(const IMobileScanData* scan, const RangeData& scans2D,
                                                                 std::vector<double> zOffsets,
                                                                 std::shared_ptr<IProgress> progress,
                                                                 std::shared_ptr<Ux::ICancelInfo> cancel)
    : CorrelationBasedMobileScannerRoughSystemCalibration(std::vector<const IMobileScanData*>{scan}, scans2D,
                                                          std::move(zOffsets), std::move(progress), std::move(cancel)) {
}

// Takes the 2D records from the scan's own sensor data instead of a separate argument. The cancel
// argument is not consulted here.
Calibration::CorrelationBasedMobileScannerRoughSystemCalibration(const IMobileScanData* scan,
                                                                 std::vector<double> zOffsets,
                                                                 std::shared_ptr<IProgress> progress,
                                                                 std::shared_ptr<Ux::ICancelInfo> /*cancel*/) {
    checkScan(scan);
    const ScanAccessHandle access = scan->acquireAccess();
    // Keep this shared pointer alive until extractHokuyoData returns: records points into the map
    // it owns.
    const std::shared_ptr<const SensorData> sensorData = scan->getSensorData();
    const RangeData* records = nullptr;
    // Absent sensor data, a missing sensor entry and an empty record list all leave records null
    // and end in the same exception.
    if (sensorData) {
        const auto it = sensorData->rangefinderSensors.find(kTwoDSensorName);
        if (it != sensorData->rangefinderSensors.end() && !it->second.empty()) records = &it->second;
    }
    if (records == nullptr) AMBULA_THROW("No 2d scanner \"scan\" found");
    extractHokuyoData(*records);
    extractHorizontalPoints(scan, std::move(zOffsets));
    if (progress) progress->setProgress(100.0);
}

// Fills scan2DDistances (row = angle bin, column = record), scanTimeToColumn and
// angularResolution. interpolateDistances uses all three together, so they must come from the same
// records.
void Calibration::extractHokuyoData(const RangeData& scans2D) {
    if (scans2D.empty()) AMBULA_THROW("Range data is empty.");
    // The resolution: the angle between the first two consecutive points with finite x and
    // y, taken circularly (a pair straddling the 0 / 2 pi seam is one step, not a turn).
    std::optional<double> resolution;
    for (const auto& entry : scans2D) {
        const std::vector<mapping::TimedRangefinderPoint>& points = entry.second->getRanges();
        for (std::size_t i = 1; i < points.size() && !resolution; ++i) {
            const auto& p1 = points[i - 1].position;
            const auto& p2 = points[i].position;
            // Skipping the pair, rather than the single bad point, keeps the difference between
            // direct neighbours; measuring across a gap would give a multiple of the resolution.
            if (!std::isfinite(p1.x) || !std::isfinite(p1.y) || !std::isfinite(p2.x) || !std::isfinite(p2.y)) continue;
            const double d = std::fabs(wrap(std::atan2(p1.y, p1.x)) - wrap(std::atan2(p2.y, p2.x)));
            // For angles 0.01 and 6.27 the plain difference is 6.26, while the circular one is 2
            // pi - 6.26, about 0.023.
            resolution = std::min(d, kTwoPi - d);
        }
        if (resolution) break;
    }
    if (!resolution) AMBULA_THROW("Cannot find valid pair of scan points to determine angular resolution.");
    angularResolution = *resolution;
    // Two neighbours at the same angle give 0 here, which would otherwise be divided by just
    // below.
    if (stepTooSmall(angularResolution)) AMBULA_THROW("Angular resolution too small.");

    // Without the extra bin AngleBins adds: these bins are treated as a closed ring, with indices
    // taken modulo nbins. A resolution of 0.01 gives 628 bins.
    const double binCount = std::trunc(kTwoPi / angularResolution);
    const std::uint64_t nbins = static_cast<std::uint64_t>(binCount);
    checkMatrixSize(nbins, scans2D.size());
    // NaN marks a bin without a 2D return. It carries through the interpolation, and the residual
    // loops drop the affected points.
    scan2DDistances.setConstant(static_cast<Eigen::Index>(nbins), static_cast<Eigen::Index>(scans2D.size()),
                                std::numeric_limits<double>::quiet_NaN());
    scanTimeToColumn.clear();
    std::int32_t k = 0;
    for (const auto& [time, record] : scans2D) {
        scanTimeToColumn[time] = k;
        for (const mapping::TimedRangefinderPoint& point : record->getRanges()) {
            const float x = point.position.x, y = point.position.y, z = point.position.z;
            if (!std::isfinite(x) || !std::isfinite(y)) continue;  // a miss has no angle
            // Rounding makes bin b stand for the angle b * angularResolution, which is what
            // interpolateDistances assumes for its two neighbours. The modulo closes the ring: at
            // 0.01 and 628 bins, 6.281 rounds to 628 and lands in bin 0.
            const long long bin =
                std::llround(wrap(std::atan2(y, x)) / angularResolution) % static_cast<long long>(nbins);
            // When two points of a record fall into the same bin, the later one replaces the
            // earlier.
            scan2DDistances(static_cast<Eigen::Index>(bin), k) = std::sqrt(x * x + y * y + z * z);
        }
        ++k;
    }
}

// Collects at most one point per scan column for each z offset: the first one, in the row range
// rowWindows predicts for a distance band, whose measured range lies in that band. Results are
// appended to horizontalPoints.
void Calibration::extractHorizontalPoints(const IMobileScanData* scan, std::vector<double> zOffsets) {
    const ScanAccessHandle access = scan->acquireAccess();
    const double maxDistance = readOption(Options::SystemRoughCalibration_MaximumCorrespondenceMeasurementDistance);
    // An infinite limit would keep the band loop in rowWindows from ending, and a NaN would give
    // no bands at all.
    if (!std::isfinite(maxDistance)) {
        Kv_1_1::String message("Invalid value of option ");
        message << Options::SystemRoughCalibration_MaximumCorrespondenceMeasurementDistance.key << ": " << maxDistance;
        AMBULA_THROW(message);
    }
    // Duplicates must go, or two parallel tasks would append to the same list.
    std::sort(zOffsets.begin(), zOffsets.end());
    zOffsets.erase(std::unique(zOffsets.begin(), zOffsets.end()), zOffsets.end());
    std::vector<std::vector<HorizontalPoint>*> targets;
    // The map entries are created here on one thread, because operator[] may insert. The parallel
    // loop then follows the pointers and leaves the map's structure alone.
    for (const double z : zOffsets) targets.push_back(&horizontalPoints[z]);

    const Kv_1_1::SmartPtr<Ux::PtDataScan> pointData = scan->getPointData();
    const int rows = pointData ? pointData->getRowCount() : 0;
    const int columns = pointData ? pointData->getColumnCount() : 0;
    // The column after the seam starts the second half of the scan, which gets its own row
    // windows. If that column is outside the scan, the windows of the first half serve all
    // columns.
    const int secondHalf = scan->getSeamColumn() + 1;
    const bool hasSecondHalf = secondHalf > 0 && secondHalf < columns;

    Ux::Ambula::parallelFor(
        tbb::blocked_range<std::size_t>(0, zOffsets.size(), 1), [&](const tbb::blocked_range<std::size_t>& range) {
            for (std::size_t o = range.begin(); o < range.end(); ++o) {
                const double z = zOffsets[o];
                std::vector<HorizontalPoint>& out = *targets[o];
                // Tested inside the loop over offsets, so a scan without rows raises no error when
                // no offsets were requested.
                if (rows == 0) AMBULA_THROW("Invalid theta.");
                if (columns == 0) {
                    std::reverse(out.begin(), out.end());
                    continue;
                }
                const std::vector<std::pair<std::int32_t, std::int32_t>> windows =
                    rowWindows(scan, z, maxDistance, rows, hasSecondHalf ? secondHalf : 0);
                // Column search: the first point, band by band, whose range lies in its band.
                for (int c = 0; c < columns; ++c) {
                    const bool useB = hasSecondHalf && c >= secondHalf;
                    // Entry d of the windows starts the search for band [d, d + 1) and entry d + 1
                    // ends it, so n entries make n - 1 bands and neighbouring bands share a row.
                    for (std::size_t d = 0; d + 1 < windows.size(); ++d) {
                        const std::int32_t first = useB ? windows[d].second : windows[d].first;
                        const std::int32_t last = useB ? windows[d + 1].second : windows[d + 1].first;
                        // Rows are walked downwards from first to last inclusive. Equal rows mean
                        // a one-row search, and a band whose start lies before its end is passed
                        // over.
                        if (first < last) continue;
                        bool found = false;
                        for (std::int32_t row = first; row >= last; --row) {
                            const ScanPointRecord rec = scan->getLocalPoint(row, c);
                            if (!rec.hasPoint()) continue;
                            const float x = rec.position.x, y = rec.position.y, pz = rec.position.z;
                            const float r = std::sqrt(x * x + y * y + pz * pz);
                            // Band 3 accepts ranges from 3.0 up to but not including 4.0. The
                            // negated form also rejects a NaN range.
                            if (!(static_cast<double>(d) <= r && r < static_cast<double>(d) + 1.0)) continue;
                            long long time = 0;
                            // A point without a time cannot be matched to the 2D records, so this
                            // aborts the extraction instead of dropping the point.
                            if (!scan->getPixelTime(row, c, &time)) {
                                Kv_1_1::String message("Cannot get time of point colrow: ");
                                message << c << " " << row;
                                AMBULA_THROW(message);
                            }
                            out.push_back(HorizontalPoint{wrap(std::atan2(y, x)), r, time});
                            found = true;
                            break;
                        }
                        if (found) break;
                    }
                }
                std::reverse(out.begin(), out.end());
            }
        });
}

// Gives, per distance band, the rows of both scan halves whose polar angle is closest to that of a
// point at height z and horizontal distance d + 0.5. One column stands for its whole half: column
// 0 for the first, secondHalf for the second, where 0 means there is none.
std::vector<std::pair<std::int32_t, std::int32_t>> Calibration::rowWindows(const IMobileScanData* scan, double z,
                                                                           double maxDistance, int rows,
                                                                           int secondHalf) {
    const auto polarAngles = [&](int column) {
        std::vector<float> theta(static_cast<std::size_t>(rows));
        const double far = 10000.0;
        for (int r = 0; r < rows; ++r) {
            const ScanPointRecord p = scan->getLocalPoint(r, column, &far);
            // Only the direction of the position matters for the polar angle, so the rows are not
            // tested with hasPoint() here.
            theta[static_cast<std::size_t>(r)] =
                Ux::Polar3d<float>(Eigen::Vector3f(p.position.x, p.position.y, p.position.z)).theta;
        }
        return theta;
    };
    // A linear search, so the angles need not be monotonic over the rows. On a tie the lower row
    // wins.
    const auto closestRow = [](const std::vector<float>& theta, double target) {
        std::size_t best = 0;
        for (std::size_t r = 1; r < theta.size(); ++r)
            if (std::fabs(theta[r] - target) < std::fabs(theta[best] - target)) best = r;
        return static_cast<std::int32_t>(best);
    };
    const std::vector<float> thetaA = polarAngles(0);
    const std::vector<float> thetaB = secondHalf > 0 ? polarAngles(secondHalf) : thetaA;
    std::vector<std::pair<std::int32_t, std::int32_t>> windows;
    // A maximum of 10 gives d = 0 to 10, that is 11 entries and therefore 10 searchable bands
    // reaching up to a range of 10.
    for (double d = 0.0; d < maxDistance + 1.0; d += 1.0) {
        // For z = 1 the target is about 2.68 at d = 0 and about 1.68 at d = 9: it approaches pi /
        // 2 as the distance grows.
        const double target = std::atan2(z, d + 0.5) + kHalfPi;
        windows.emplace_back(closestRow(thetaA, target), closestRow(thetaB, target));
    }
    return windows;
}

// Finds for each point the 2D records just before and after it and its fractional position between
// them: records at 10.0 s and 10.1 s and a point at 10.025 s give 0.25.
std::vector<Calibration::TimeBracket> Calibration::bracketTimes(const std::vector<HorizontalPoint>& points) const {
    std::vector<TimeBracket> brackets(points.size());
    for (std::size_t i = 0; i < points.size(); ++i) {
        const auto later = scanTimeToColumn.upper_bound(points[i].time);
        // Points before the first record, or at or after the last, keep the default bracket, which
        // interpolateDistances recognises by a negative k0. Because later is strictly later, a
        // point exactly on an earlier record gets fraction 0.
        if (later == scanTimeToColumn.end() || later == scanTimeToColumn.begin()) continue;
        const auto earlier = std::prev(later);
        const double t = TimeConversion::convertToSeconds(points[i].time);
        const double t0 = TimeConversion::convertToSeconds(earlier->first);
        const double t1 = TimeConversion::convertToSeconds(later->first);
        brackets[i] = TimeBracket{earlier->second, later->second, (t - t0) / (t1 - t0)};
    }
    return brackets;
}

// Predicts the 2D range for each point if the sensors were turned by yaw against each other:
// interpolates in time within the two neighbouring angle bins, then between the bins. Output i
// belongs to point i, and NaN means no prediction. The brackets must come from the same point
// list.
std::vector<double> Calibration::interpolateDistances(double yaw, const std::vector<HorizontalPoint>& points,
                                                      const std::vector<TimeBracket>& brackets) const {
    std::vector<double> out(points.size(), std::numeric_limits<double>::quiet_NaN());
    const long long nbins = static_cast<long long>(scan2DDistances.rows());
    if (nbins == 0) return out;
    const DistanceMatrix& M = scan2DDistances;
    for (std::size_t i = 0; i < points.size(); ++i) {
        const TimeBracket& t = brackets[i];
        if (t.k0 < 0) continue;
        const double e = wrap(yaw + points[i].angle);
        const long long m = static_cast<long long>(e / angularResolution);
        // The table indices wrap, while lo and hi below keep the unwrapped m so that the fraction
        // stays right at the seam. At resolution 0.01 with 628 bins, 6.275 uses bins 627 and 0
        // with f = (6.275 - 6.27) / 0.01 = 0.5.
        const Eigen::Index m0 = static_cast<Eigen::Index>(m % nbins);
        const Eigen::Index m1 = static_cast<Eigen::Index>((m + 1) % nbins);
        // A NaN in any of the four table cells makes the prediction NaN, even where its weight is
        // 0, since NaN * 0 is NaN.
        const double d0 = M(m0, t.k0) + (M(m0, t.k1) - M(m0, t.k0)) * t.a;
        const double d1 = M(m1, t.k0) + (M(m1, t.k1) - M(m1, t.k0)) * t.a;
        const double lo = static_cast<double>(m) * angularResolution;
        const double hi = static_cast<double>(m + 1) * angularResolution;
        const double f = (e - lo) / (hi - lo);
        out[i] = d0 + f * (d1 - d0);
    }
    return out;
}

std::vector<double> Calibration::calculateInterpolatedHokuyoDistances(
    double yaw, const std::vector<HorizontalPoint>& points) const {
    return interpolateDistances(yaw, points, bracketTimes(points));
}

// --- correlations ---

std::vector<double> Calibration::calculatePixelCorrelations(double yaw, double angularStep, std::size_t p,
                                                            const std::vector<HorizontalPoint>& points) const {
    return pixelColumn(yaw, angularStep, p, points, bracketTimes(points));
}

// Compares the change in range between points p apart in the list with the change the 2D data
// predicts. Ranges 5.0 and 5.3 against predictions 4.10 and 4.38 give |0.30 - 0.28| = 0.02.
// Working on differences cancels a constant range offset between the sensors.
std::vector<double> Calibration::pixelColumn(double yaw, double angularStep, std::size_t p,
                                             const std::vector<HorizontalPoint>& points,
                                             const std::vector<TimeBracket>& brackets) const {
    const AngleBins bins(angularStep);
    const std::vector<double> h = interpolateDistances(yaw, points, brackets);
    BinResiduals residuals(bins.count);
    // Starts at p so that i - p stays valid. With p or fewer points there are no residuals, and
    // the column is all NaN.
    for (std::size_t i = p; i < points.size(); ++i) {
        const double d2 = h[i] - h[i - p];
        if (!std::isfinite(d2)) continue;
        const double d3 = points[i].distance - points[i - p].distance;
        // Binned by the point's own angle without the yaw, so a row means the same directions in
        // every column.
        residuals.add(bins.binOf(points[i].angle), std::fabs(d3 - d2));
    }
    return residuals.values();
}

std::vector<double> Calibration::calculateTemporalCorrelations(double yaw, double angularStep,
                                                               const std::vector<TemporalCorrelation>& correlations,
                                                               const std::vector<HorizontalPoint>& points) const {
    return temporalColumn(yaw, angularStep, correlations, points, bracketTimes(points));
}

// The same comparison as pixelColumn, but against an interpolated point from another place in the
// list with the same angle, rather than a neighbour. The indices in correlations must refer to
// this points list.
std::vector<double> Calibration::temporalColumn(double yaw, double angularStep,
                                                const std::vector<TemporalCorrelation>& correlations,
                                                const std::vector<HorizontalPoint>& points,
                                                const std::vector<TimeBracket>& brackets) const {
    const AngleBins bins(angularStep);
    const std::vector<double> h = interpolateDistances(yaw, points, brackets);
    BinResiduals residuals(bins.count);
    for (const TemporalCorrelation& c : correlations) {
        const double r2 = h[c.index] - (c.weight0 * h[c.index0] + c.weight1 * h[c.index1]);
        if (!std::isfinite(r2)) continue;
        const double r3 =
            points[c.index].distance - (c.weight0 * points[c.index0].distance + c.weight1 * points[c.index1].distance);
        residuals.add(bins.binOf(points[c.index].angle), std::fabs(r3 - r2));
    }
    return residuals.values();
}

// Pairs a point i with a later neighbour pair j, j + 1 whose angles enclose its own, so that
// ranges seen in the same direction at different times can be compared. The work grows with the
// square of the number of points in a bin.
std::vector<Calibration::TemporalCorrelation> Calibration::determineTemporalCorrelations(
    double angularStep, std::size_t correlationsPerBin, const std::vector<HorizontalPoint>& points) const {
    const AngleBins bins(angularStep);
    std::vector<std::vector<std::size_t>> positions(bins.count);
    for (std::size_t i = 0; i < points.size(); ++i) positions[bins.binOf(points[i].angle)].push_back(i);
    std::vector<TemporalCorrelation> result;
    const std::size_t n = points.size();
    std::vector<TemporalCorrelation> candidates;
    for (const std::vector<std::size_t>& bin : positions) {
        candidates.clear();
        for (std::size_t a = 0; a < bin.size(); ++a) {
            for (std::size_t b = a + 1; b < bin.size(); ++b) {
                const std::size_t i = bin[a], j = bin[b];
                // j + 1 is the next point in the list and may belong to another angle bin, so it
                // is bounded by the list and not by the bin.
                if (j + 1 >= n) continue;
                const double ai = points[i].angle, aj = points[j].angle, aj1 = points[j + 1].angle;
                // Also guarantees aj < aj1, so the division below cannot be by zero. A pair across
                // the 0 / 2 pi seam, where the angle drops, is left out.
                if (!(aj <= ai && ai < aj1)) continue;
                // For ai = 1.004 between 1.002 and 1.010, w1 is 0.25: j weighs 0.75 and j + 1
                // weighs 0.25.
                const double w1 = (ai - aj) / (aj1 - aj);
                candidates.push_back(TemporalCorrelation{i, j, 1.0 - w1, j + 1, w1});
            }
        }
        const std::size_t m = candidates.size();
        // Thins the candidates evenly, not to an exact number: 57 candidates at 10 per bin give
        // stride 5 and keep 12. Requests of 5 or fewer keep all candidates. The lower bound of 1
        // keeps the loop advancing when there are fewer candidates than requested.
        const std::size_t stride = correlationsPerBin > 5 ? std::max<std::size_t>(1, m / correlationsPerBin) : 1;
        for (std::size_t k = 0; k < m; k += stride) result.push_back(candidates[k]);
    }
    return result;
}

std::map<double, cv::Mat> Calibration::calculatePixelCorrelations(double angularStep, std::size_t pixelDistance) const {
    std::map<double, cv::Mat> result;
    for (const auto& [z, points] : horizontalPoints) {
        // At distance 0 a point would be compared with itself, so the residual would be 0 at any
        // yaw and no yaw could stand out.
        if (pixelDistance == 0) AMBULA_THROW("Invalid pixel distance value. Must be greater than 0.");
        if (stepTooSmall(angularStep)) AMBULA_THROW("Angular resolution too small.");
        const AngleBins bins(angularStep);
        // A plain reference for the lambda, since C++17 does not let lambdas capture structured
        // bindings.
        const std::vector<HorizontalPoint>& pts = points;
        checkMatrixSize(bins.count, bins.count);
        // Brackets depend on the point times and not on the yaw, so one computation serves all
        // columns.
        const std::vector<TimeBracket> brackets = bracketTimes(pts);
        result[z] = correlationMatrix(bins.count, [&](std::size_t k) {
            // Column k stands for a yaw of k * angularStep; determineCorrelationPeaks turns
            // columns back into angles the same way, so it must be given the same step.
            return pixelColumn(static_cast<double>(k) * angularStep, angularStep, pixelDistance, pts, brackets);
        });
    }
    return result;
}

std::map<double, cv::Mat> Calibration::calculateTemporalCorrelations(double angularStep,
                                                                     std::size_t correlationsPerBin) const {
    std::map<double, cv::Mat> result;
    for (const auto& [z, points] : horizontalPoints) {
        // The step is tested before anything is sized from it.
        if (stepTooSmall(angularStep)) AMBULA_THROW("Angular resolution too small.");
        const AngleBins bins(angularStep);
        checkMatrixSize(bins.count, bins.count);
        // The pairing uses the points' own angles, not the yaw, so this costly step runs once per
        // offset and is shared by the columns.
        const std::vector<TemporalCorrelation> correlations =
            determineTemporalCorrelations(angularStep, correlationsPerBin, points);
        const std::vector<HorizontalPoint>& pts = points;
        const std::vector<TimeBracket> brackets = bracketTimes(pts);
        result[z] = correlationMatrix(bins.count, [&](std::size_t k) {
            return temporalColumn(static_cast<double>(k) * angularStep, angularStep, correlations, pts, brackets);
        });
    }
    return result;
}

// --- peaks ---

Calibration::PeakMap Calibration::determinePixelCorrelationPeaks(double angularStep, std::size_t pixelDistance) const {
    return determineCorrelationPeaks(angularStep, calculatePixelCorrelations(angularStep, pixelDistance));
}

Calibration::PeakMap Calibration::determineTemporalCorrelationPeaks(double angularStep,
                                                                    std::size_t correlationsPerBin) const {
    return determineCorrelationPeaks(angularStep, calculateTemporalCorrelations(angularStep, correlationsPerBin));
}

// Returns per z offset the candidate yaws, best first, with their median residual. Throws if an
// offset has no finite column or no peak, so every offset in the result has had peaks found.
Calibration::PeakMap Calibration::determineCorrelationPeaks(double angularStep,
                                                            const std::map<double, cv::Mat>& correlations) {
    PeakMap result;
    for (const auto& [z, matrix] : correlations) {
        // Scores: the median of each column's finite entries. A column without any scores as
        // the worst finite score of its offset: no evidence is never the best evidence.
        // The median is the exact-value statistic's: the first value, ascending, at which the
        // cumulative count reaches half of the values (count * (1 / n) >= 0.5), taken from
        // the sorted values of the column.
        // Each column's median goes to its own slot.
        std::vector<std::optional<double>> medians(static_cast<std::size_t>(std::max(matrix.cols, 0)));
        Ux::Ambula::parallelFor(tbb::blocked_range<int>(0, matrix.cols), [&](const tbb::blocked_range<int>& range) {
            // Declared inside the task so that threads do not share it, and reused between the
            // columns of a range.
            std::vector<double> values;
            for (int c = range.begin(); c < range.end(); ++c) {
                values.clear();
                for (int r = 0; r < matrix.rows; ++r) {
                    const double v = matrix.at<double>(r, c);
                    if (std::isfinite(v)) values.push_back(v);
                }
                if (values.empty()) continue;
                std::sort(values.begin(), values.end());
                const double inverse = 1.0 / static_cast<double>(values.size());
                std::size_t m = 0;
                while (m + 1 < values.size() && !(0.5 <= static_cast<double>(m + 1) * inverse)) ++m;
                medians[static_cast<std::size_t>(c)] = values[m];
            }
        });
        std::optional<double> worst;
        for (const std::optional<double>& median : medians)
            if (median) worst = worst ? std::max(*worst, *median) : *median;
        if (!worst) AMBULA_THROW("No peaks found.");
        std::vector<double> scores(medians.size()), negated(medians.size());
        for (std::size_t c = 0; c < medians.size(); ++c) {
            scores[c] = medians[c] ? *medians[c] : *worst;
            // findPeaks looks for maxima, while a good yaw has a low residual.
            negated[c] = -scores[c];
        }
        // Without an explicit prominence, findPeaks demands a quarter of the score range. End
        // peaks are allowed because the yaw axis is circular and its best value may fall in the
        // first or last column.
        std::vector<int> positions = findPeaks(negated, nullptr, true);
        if (positions.empty()) AMBULA_THROW("No peaks found.");
        std::stable_sort(positions.begin(), positions.end(), [&](int a, int b) {
            return scores[static_cast<std::size_t>(a)] < scores[static_cast<std::size_t>(b)];
        });
        const double best = scores[static_cast<std::size_t>(positions.front())];
        std::vector<MedianPeak>& kept = result[z];
        for (const int p : positions) {
            const double s = scores[static_cast<std::size_t>(p)];
            // Keeps near-equals of the best as alternatives: with a best score of 0.02, peaks up
            // to 0.03 stay. getBestPeak uses them when it checks whether the offsets agree.
            if (s <= 1.5 * best) kept.push_back(MedianPeak{p * angularStep, s});
        }
    }
    return result;
}

// Chooses the offset whose leading peak has the smallest median, then requires every offset to
// hold some peak within tolerance of that yaw. It reads the front peak as the best, so the lists
// must be sorted as determineCorrelationPeaks leaves them.
RoughSystemCalibrationPeak Calibration::getBestPeak(const PeakMap& peaks, double tolerance) {
    if (peaks.empty()) AMBULA_THROW("No peaks provided.");
    const std::pair<const double, std::vector<MedianPeak>>* best = nullptr;
    for (const auto& entry : peaks) {
        if (entry.second.empty()) AMBULA_THROW("Must detect a peak for every z offset.");
        // The strict comparison makes the first offset in map order win a tie.
        if (best == nullptr || std::fabs(entry.second.front().median) < std::fabs(best->second.front().median))
            best = &entry;
    }
    const double z = best->first;
    const double a = best->second.front().angle;
    std::size_t stable = 0;
    for (const auto& entry : peaks) {
        const bool near = std::any_of(entry.second.begin(), entry.second.end(), [&](const MedianPeak& p) {
            // Compares on the circle: for 6.27 against 0.02 the wrapped difference 6.25 exceeds pi
            // and becomes about -0.033. The comparison with tolerance is strict, so a tolerance of
            // 0 fails even for the chosen peak itself.
            double delta = wrap(wrap(p.angle) - wrap(a));
            if (delta > kTwoPi / 2.0) delta -= kTwoPi;
            return std::fabs(delta) < tolerance;
        });
        if (near) ++stable;
    }
    // A single disagreeing offset is enough to throw. The message carries the agreeing share, for
    // example 0.667 for two of three.
    if (stable < peaks.size()) {
        Kv_1_1::String message("Peaks too unstable: ");
        message << static_cast<double>(stable) / static_cast<double>(peaks.size());
        AMBULA_THROW(message);
    }
    return RoughSystemCalibrationPeak{z, a};
}

// --- peak finder ---

std::vector<int> findPeaks(std::vector<float> x, const float* minProminence, bool allowEndPeaks) {
    const std::size_t n = x.size();
    // A slope needs two samples, and n - 1 below would wrap around for an empty input.
    if (n < 2) throw std::length_error("findPeaks needs at least two samples");
    std::size_t iMin = 0, iMax = 0;
    for (std::size_t k = 1; k < n; ++k) {
        if (x[k] < x[iMin]) iMin = k;
        if (x[k] > x[iMax]) iMax = k;
    }
    // The prominence a peak must have on both sides; by default a quarter of the value range, so
    // values from -0.10 to -0.02 give 0.02.
    const float s = minProminence != nullptr ? *minProminence : (x[iMax] - x[iMin]) * 0.25f;

    // Slopes; a flat (or undefined) one counts as falling.
    std::vector<float> g(n - 1);
    for (std::size_t k = 0; k + 1 < n; ++k) {
        g[k] = x[k + 1] - x[k];
        // Replacing zero by a tiny negative slope keeps the sign test below working on plateaus:
        // in 1, 3, 3, 1 the turning point is the first 3.
        if (g[k] == 0.0f || std::isnan(g[k])) g[k] = -1.1920929e-7f;
    }
    // Candidates: both ends and the turning points between them.
    std::vector<std::size_t> P{0};
    for (std::size_t k = 0; k + 2 < n; ++k)
        if (g[k] * g[k + 1] < 0.0f) P.push_back(k + 1);
    P.push_back(n - 1);
    std::vector<float> y(P.size());
    for (std::size_t i = 0; i < P.size(); ++i) y[i] = x[P[i]];
    float vmin = y[0];
    for (const float v : y)
        if (v < vmin) vmin = v;
    // Monotonic data has no inner turning point and yields no peak, even when end peaks are
    // allowed.
    if (P.size() <= 2) return {};

    const auto sign = [](float v) { return v > 0.0f ? 1 : (v == 0.0f ? 0 : -1); };
    // The main loop steps by two and needs maxima and minima to alternate. If the first two steps
    // go the same way, one entry is dropped: the first when rising, the second otherwise. P and y
    // are cut together because they share indices.
    const int s0 = sign(y[1] - y[0]);
    const int s1 = sign(y[2] - y[1]);
    if (s0 > 0 && s0 == s1) {
        P.erase(P.begin());
        y.erase(y.begin());
    } else if (s0 <= 0 && s0 == s1) {
        P.erase(P.begin() + 1);
        y.erase(y.begin() + 1);
    }
    const std::size_t L = y.size();

    std::vector<std::size_t> peaks;
    // Starts on the first maximum, so that from here on k is a maximum and k + 1 the minimum after
    // it.
    std::size_t k = y[1] > y[0] ? 1 : 0;
    float tempMag = vmin, leftMin = vmin;
    std::size_t tempLoc = 0;
    bool found = false;
    // tempMag and tempLoc hold the highest candidate not yet confirmed, leftMin the lowest minimum
    // since the last confirmed peak. With s = 1 and y = 0, 5, 4.5, 6, 2, the 5 is not confirmed by
    // the small dip to 4.5, the 6 replaces it, and the drop to 2 confirms the 6.
    while (k < L) {
        if (found) tempMag = vmin;
        found = false;
        if (y[k] > tempMag && y[k] > leftMin + s) {
            tempLoc = k;
            tempMag = y[k];
        }
        if (k == L - 1) break;
        const float v = y[k + 1];
        if (tempMag > v + s) {
            peaks.push_back(tempLoc);
            found = true;
            leftMin = v;
        } else if (v < leftMin) {
            leftMin = v;
        }
        k += 2;
    }
    // After the loop the last entry can still count as a peak. Failing that, an unconfirmed
    // candidate is accepted without a sufficient drop after it: for y = 0, 5, 4.8 and s = 1 the 5
    // is reported.
    if (y[L - 1] > tempMag && y[L - 1] > leftMin + s) peaks.push_back(L - 1);
    else if (!found && tempMag > vmin) peaks.push_back(tempLoc);

    std::vector<int> result;
    for (const std::size_t p : peaks) {
        // Peaks are indices into the turning points; P translates them back to sample positions,
        // which the end test and the caller need.
        const std::size_t position = P[p];
        if (!allowEndPeaks && (position == 0 || position == n - 1)) continue;
        result.push_back(static_cast<int>(position));
    }
    return result;
}

std::vector<int> findPeaks(std::vector<double> values, const double* minProminence, bool allowEndPeaks) {
    // The search runs in single precision, so values that differ only beyond float precision count
    // as equal. A null prominence is passed on as null to keep the quarter-range default.
    std::vector<float> x(values.begin(), values.end());
    const float s = minProminence != nullptr ? static_cast<float>(*minProminence) : 0.0f;
    return findPeaks(std::move(x), minProminence != nullptr ? &s : nullptr, allowEndPeaks);
}

}  // namespace Ux::Ambula
