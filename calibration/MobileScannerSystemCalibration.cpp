/*
 * Extracts straight line segments from scanner columns and from rangefinder records, so that pairs
 * of lines can later be used to calibrate the mounting. Construction runs in a fixed order: the
 * corner transforms of the allowed range give the angle filter for the scanner points, the
 * vertical lines found through it give the time windows, and those windows decide which
 * rangefinder points are searched for horizontal lines. Both searches hand their filtered points
 * to the same region-growing fit and run in parallel, each task writing its own slot, with the
 * slots merged in order afterwards. Line maps are keyed by integer time.
 */
#include "ambula/calibration/MobileScannerSystemCalibration.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <stdexcept>

#include <tbb/blocked_range.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "ambula/calibration/CalibrationOptionKeys.h"
#include "ambula/foundation/Exceptions.h"
#include "ambula/foundation/InternalError.h"
#include "ambula/foundation/ParallelFor.h"
#include "data/TimeConversion.h"
#include "data/ToleranceThresholds.h"

namespace Ux::Ambula {

namespace {

using Calibration = MobileScannerSystemCalibration;
using Line = Calibration::Line;
using LineMap = Calibration::LineMap;

// The probe distances at which the band of usable scanner points is worked out.
const std::vector<Eigen::Vector3d> kProbePoints = {{0, 0, 0}, {0.5, 0, 0}, {1, 0, 0}, {5, 0, 0}, {20, 0, 0}};

// Fits a line to points [first, last) (at least two): unit direction v and a point p0.
void fitSegment(const std::vector<Eigen::Vector3f>& points, long long first, long long last, Eigen::Vector3f& v,
                Eigen::Vector3f& p0) {
    // The matrix index is shifted by first, so the range may start anywhere in points. The fit is
    // plain least squares, and the sign of the direction it returns is arbitrary; fitLines
    // therefore orders its end parameters itself.
    cv::Mat data(static_cast<int>(last - first), 1, CV_32FC3);
    for (long long i = first; i < last; ++i) {
        const Eigen::Vector3f& p = points[static_cast<std::size_t>(i)];
        data.at<cv::Vec3f>(static_cast<int>(i - first), 0) = cv::Vec3f(p.x(), p.y(), p.z());
    }
    cv::Vec6f line;
    cv::fitLine(data, line, cv::DIST_L2, 0, 1e-7, 1e-5);
    v = Eigen::Vector3f(line[0], line[1], line[2]);
    p0 = Eigen::Vector3f(line[3], line[4], line[5]);
}

// Runs before any scan is read. Writing the time test with isfinite first also rejects NaN, which
// a bare comparison with 0 would let through.
void checkFinite(const Calibration::TrafoEulerAndTrans& range, double timeTolerance) {
    if (!range.translation.allFinite() || !range.eulerAngles.allFinite())
        AMBULA_THROW_AS("Ux::Ambula::MobileScannerSystemCalibration::MobileScannerSystemCalibration",
                        "The calibration range must be finite.");
    if (!std::isfinite(timeTolerance) || timeTolerance < 0.0)
        AMBULA_THROW_AS("Ux::Ambula::MobileScannerSystemCalibration::MobileScannerSystemCalibration",
                        "The time tolerance must be finite and not negative.");
}

}  // namespace

// --- geometry ---

double skewDistance(const Line& a, const Line& b, const std::function<bool(const double&, const Line&)>* inSegment,
                    bool* flag, Eigen::Vector3d* connection) {
    // The common normal n gives the distance as the share of w along n. Example: a runs along x
    // through the origin, b along y through (2, 3, 1); n is (0, 0, 1), w is (2, 3, 1) and the
    // distance is 1. For exactly parallel lines n is zero and the result is NaN, so callers must
    // not rely on a comparison with the distance alone.
    const Eigen::Vector3d n = a.direction.cross(b.direction);
    const Eigen::Vector3d w = b.origin - a.origin;
    const double distance = std::fabs(n.dot(w)) / n.norm();
    if (flag != nullptr || connection != nullptr) {
        const double nn = n.squaredNorm();
        Eigen::Matrix3d ma, mb;
        ma << w, b.direction, n;
        mb << w, a.direction, n;
        // Parameters of the two closest points, by Cramer's rule. In the example above ta is 2 and
        // tb is -3, which gives the points (2, 0, 0) and (2, 0, 1) and the connection (0, 0, 1).
        const double ta = ma.determinant() / nn;
        const double tb = mb.determinant() / nn;
        // Without a usable test the flag is left untouched, so the caller has to initialise it.
        // With one, it ends true only if both closest points pass; the NaN parameters of parallel
        // lines are passed on to the test as they are.
        if (flag != nullptr && inSegment != nullptr && *inSegment) {
            *flag = (*inSegment)(ta, a);
            if (*flag) *flag = (*inSegment)(tb, b);
        }
        if (connection != nullptr) *connection = (b.origin + tb * b.direction) - (a.origin + ta * a.direction);
    }
    return distance;
}

Line operator*(const TrafoT<double>& t, const Line& line) {
    // The copy keeps tStart, tEnd and info. A rotation preserves lengths, so the same parameters
    // still mark the same ends on the moved line.
    Line moved = line;
    moved.direction = TrafoT<double>::rotate(t.rotation, line.direction);
    moved.origin = t * line.origin;
    return moved;
}

LineMap Calibration::fitLines(std::vector<Eigen::Vector3f> points, const std::vector<long long>& times,
                              const double& maxDistance, const double& maxGap, bool vertical) {
    // Region growing along the point order: ten points seed a line, the line is extended and
    // refitted while further points agree, then it is stored under the time of its middle point.
    // Points must therefore arrive in scanning order, since a gap is measured between neighbours
    // in the list.
    if (points.size() != times.size()) AMBULA_THROW("Points and times differ in number.");
    const long long n = static_cast<long long>(points.size());
    const double maxDistance2 = maxDistance * maxDistance;
    const double maxGap2 = maxGap * maxGap;
    const auto at = [&](long long i) -> const Eigen::Vector3f& { return points[static_cast<std::size_t>(i)]; };
    Eigen::Vector3f v, p0;
    // Squared distance to the line by Pythagoras, |d|² minus the squared part along v, which holds
    // only while v has unit length. Comparing squares saves a root per point.
    const auto within = [&](long long i) {
        const Eigen::Vector3f d = at(i) - p0;
        const float along = d.dot(v);
        return static_cast<double>(d.squaredNorm() - along * along) <= maxDistance2;
    };
    // Reads the point before i, so i must be at least 1. The seed test exempts its first point for
    // that reason, and growth starts ten points further on.
    const auto close = [&](long long i) { return static_cast<double>((at(i) - at(i - 1)).squaredNorm()) <= maxGap2; };

    LineMap lines;
    long long u = 0;
    // Requires at least eleven points from u on, so a seed of ten always lies inside the list. Ten
    // points or fewer give an empty map.
    while (u < n - 10) {
        if ((at(u).array().abs() <= 1e-5f).all()) {
            ++u;  // a point without return
            continue;
        }
        fitSegment(points, u, u + 10, v, p0);
        bool seed = true;
        for (long long i = u; i < u + 10 && seed; ++i) seed = within(i) && (i == u || close(i));
        // A seed with an outlier or a gap is skipped as a whole; the search does not slide on by a
        // single point.
        if (!seed) {
            u += 10;
            continue;
        }
        // e is the end of the points in the current fit and c the end of the points that agree
        // with it. Each round takes in all following points that agree, refits over [u, c) and
        // tries again, because the longer line may now reach further. It stops when a round adds
        // nothing; as c only grows and is bounded by n - 1, the loop ends.
        long long e = u + 10;
        long long c = e;
        for (;;) {
            c = e;
            while (c < n - 1 && within(c) && close(c)) ++c;
            if (c == e) break;
            fitSegment(points, u, c, v, p0);
            e = c;
        }
        // The last two points are left out of the final fit, so the stored line ends at index c -
        // 3. As c is at least u + 10, eight or more points remain.
        fitSegment(points, u, c - 2, v, p0);
        const double vz = std::fabs(static_cast<double>(v.z()));
        // The limit is the cosine of 60 degrees: a vertical line lies within 60 degrees of z, a
        // horizontal one within 30 degrees of the xy plane. v.z() is a float and no float equals
        // this limit, so a direction passes exactly one of the two tests; a |z| of exactly 0.5
        // counts as horizontal.
        const bool kept = vertical ? vz >= 0.5000000000000001 : vz <= 0.5000000000000001;
        if (kept) {
            Line line;
            line.origin = p0.cast<double>();
            line.direction = v.cast<double>();
            // The first and last points projected onto the line. The fitted direction may run
            // against the scanning order, so the two values are sorted to keep tStart <= tEnd.
            const double a = static_cast<double>((at(u) - p0).dot(v));
            const double b = static_cast<double>((at(c - 3) - p0).dot(v));
            line.tStart = std::min(a, b);
            line.tEnd = std::max(a, b);
            // The times follow the point order and not the line direction, so startTime need not
            // belong to tStart, and it can be later than endTime if the times fall along the list.
            line.info.startTime = times[static_cast<std::size_t>(u)];
            line.info.endTime = times[static_cast<std::size_t>(c - 3)];
            // Example: u = 0 and c = 20 fit the points 0 to 17, which makes numPoints 18 and takes
            // the key from index 8.
            line.info.numPoints = static_cast<std::int32_t>(c - 2 - u);
            // An index into the points handed in, after the caller's filter, not into the sensor's
            // own numbering.
            line.info.firstPointIndex = static_cast<double>(u);
            // A placeholder: both searches overwrite it with the column or the record time after
            // the fit.
            line.info.scanLine = -1;
            // If two lines of one call have the same middle time, the later one replaces the
            // earlier.
            lines[times[static_cast<std::size_t>((u + c - 3) / 2)]] = line;
        }
        // The two points left out start the next search. As c is at least u + 10, u still advances
        // by eight or more, so the loop cannot stall.
        u = c - 2;
    }
    return lines;
}

// --- parameters and corner transforms ---

TrafoT<double> Calibration::getTrafo(const Eigen::Vector3d& translation, const Eigen::Vector3d& eulerAngles) {
    // The product X * Y * Z turns a vector about z first, then y, then x. calibrate takes angles
    // back out with eulerAngles(0, 1, 2), which matches this order; changing one needs the other
    // changed too.
    const Eigen::Quaterniond q = Eigen::Quaterniond(Eigen::AngleAxisd(eulerAngles.x(), Eigen::Vector3d::UnitX())) *
                                 Eigen::Quaterniond(Eigen::AngleAxisd(eulerAngles.y(), Eigen::Vector3d::UnitY())) *
                                 Eigen::Quaterniond(Eigen::AngleAxisd(eulerAngles.z(), Eigen::Vector3d::UnitZ()));
    return TrafoT<double>(translation, q, true);
}

TrafoT<double> Calibration::getTrafo(const Eigen::Matrix<double, 6, 1>& p) {
    return getTrafo(p.head<3>(), p.tail<3>());
}

std::vector<TrafoT<double>> Calibration::getMinMaxTrafos(const TrafoEulerAndTrans& centre,
                                                         const TrafoEulerAndTrans& range) {
    // Each of the six parameters is taken at centre minus range and at centre plus range, which
    // makes 2^6 = 64 transforms. Translation fills rows 0 to 2 and the angles rows 3 to 5, the
    // layout getTrafo splits again.
    Eigen::Matrix<double, 6, 2> minMax;
    Eigen::Matrix<double, 6, 1> c, r;
    c << centre.translation, centre.eulerAngles;
    r << range.translation, range.eulerAngles;
    minMax.col(0) = c - r;
    minMax.col(1) = c + r;
    std::vector<TrafoT<double>> out;
    out.reserve(64);
    getTrafos(minMax, out);
    return out;
}

void Calibration::getTrafos(const Eigen::Matrix<double, 6, 2>& minMax, std::vector<TrafoT<double>>& out) {
    // Fixes row 0 at its two limits and leaves the other five to the recursion. Results are
    // appended to out, which is not cleared. The last row changes fastest: entry 0 has all
    // parameters low, entry 1 differs from it only in the z angle, entry 63 has all high.
    Eigen::Matrix<double, 6, 1> current = minMax.col(0);
    current(0) = minMax(0, 0);
    getTrafosInternal(minMax, current, out, 1);
    current(0) = minMax(0, 1);
    getTrafosInternal(minMax, current, out, 1);
}

void Calibration::getTrafosInternal(const Eigen::Matrix<double, 6, 2>& minMax, Eigen::Matrix<double, 6, 1> current,
                                    std::vector<TrafoT<double>>& out, int depth) {
    // All six rows are set. current is passed by value, so what a branch writes stays out of its
    // caller's copy.
    if (depth >= 6) {
        out.push_back(getTrafo(current));
        return;
    }
    current(depth) = minMax(depth, 0);
    getTrafosInternal(minMax, current, out, depth + 1);
    current(depth) = minMax(depth, 1);
    getTrafosInternal(minMax, current, out, depth + 1);
}

// --- time windows ---

bool Calibration::TimeWindowSet::add(double start, double end) {
    // Start and end are seconds, with start expected not to exceed end. A span above maxSpan
    // stores nothing and is reported with false.
    if (end - start > maxSpan) return false;
    const double ticks = static_cast<double>(ticksPerSecond);
    long long lo = static_cast<long long>((start - tolerance) * ticks);
    long long hi = static_cast<long long>((end + tolerance) * ticks);
    // Merge with every stored window that overlaps [lo, hi].
    auto it = windows.upper_bound(hi);
    // Walks down from the last window that starts at or before hi. The stored windows are disjoint
    // and sorted, so the first one ending before lo ends the search. Example: with [10, 20] and
    // [30, 40] stored, adding [18, 32] first absorbs [30, 40], then [10, 20], and leaves the
    // single window [10, 40].
    while (it != windows.begin()) {
        const auto previous = std::prev(it);
        if (previous->second < lo) break;
        lo = std::min(lo, previous->first);
        hi = std::max(hi, previous->second);
        // erase returns the window after the erased one, so the next std::prev gives the next
        // lower window.
        it = windows.erase(previous);
    }
    windows[lo] = hi;
    return true;
}

bool Calibration::TimeWindowSet::contains(long long time) const {
    // The last window starting at or before time is the only candidate, because add keeps the
    // windows disjoint. The end is exclusive: for [10, 40], 10 is inside and 40 is not.
    auto it = windows.upper_bound(time);
    if (it == windows.begin()) return false;
    return std::prev(it)->second > time;
}

// --- construction ---

Calibration::MobileScannerSystemCalibration(const std::vector<const IMobileScanData*>& scans,
                                            std::shared_ptr<const SensorData> data, const TrafoEulerAndTrans& range,
                                            double tolerance, std::shared_ptr<IProgress> progress)
    : scan(scans.size() == 1 ? scans.front() : nullptr), sensorData(std::move(data)), timeTolerance(tolerance) {
    // Tests the member, since the parameter has already been moved from. The scan pointer above is
    // kept only when exactly one scan is given, and createDebugFolder needs it.
    if (!sensorData)
        AMBULA_THROW_AS("Ux::Ambula::MobileScannerSystemCalibration::MobileScannerSystemCalibration",
                        "No sensor data available.");
    checkFinite(range, tolerance);
    // All pointers are tested before the first search, so a null entry fails at once and not after
    // minutes of fitting.
    for (const IMobileScanData* s : scans)
        if (s == nullptr)
            AMBULA_THROW_AS("Ux::Ambula::MobileScannerSystemCalibration::findVerticalLines",
                            "Scan data interface not available.");

    // Vertical lines: scanner points whose polar angle lies in the band where the line
    // LIDAR's plane can be under any mounting of the box.
    const ToleranceThresholds thresholds(getMinMaxTrafos(TrafoEulerAndTrans{}, range), kProbePoints);
    // A filter returns true for a point to be dropped. The polar angle is measured from z, so (1,
    // 0, 1) has about 0.785 rad. A zero vector gives 0 / 0 and a NaN angle, and is dropped. The
    // parallel column tasks call this at the same time, so it may only read what it captures.
    const PointFilter vertical = [&thresholds](Eigen::Vector3f p, double) {
        const float r = p.norm();
        const float a = std::acos(p.z() / r);
        if (std::isnan(a)) return true;
        return static_cast<double>(a) < thresholds.getThreshold(ToleranceThresholds::MinPolarAngle, r) ||
               static_cast<double>(a) > thresholds.getThreshold(ToleranceThresholds::MaxPolarAngle, r);
    };
    for (const IMobileScanData* s : scans) {
        const auto share = std::make_shared<PartialProgress>(progress, 0.5 / static_cast<double>(scans.size()));
        // insert keeps an entry that is already there, so if two scans have a line at the same
        // key, the earlier scan's line stays. The scans share half of the progress equally.
        for (auto& entry : findVerticalLines(s, share, vertical)) verticalLines.insert(entry);
    }

    // Time windows around the vertical lines; horizontal lines from the profile points inside.
    TimeWindowSet windows;
    windows.ticksPerSecond = static_cast<std::uint64_t>(TimeConversion::timeResolution);
    windows.maxSpan = 0.1;
    windows.tolerance = timeTolerance;
    const double res = static_cast<double>(TimeConversion::timeResolution);
    // Needs the complete set of vertical lines, so it has to follow the loop over the scans. The
    // result of add is not used: a line spanning more than 0.1 s opens no window but stays among
    // the vertical lines.
    for (const auto& [key, line] : verticalLines) {
        // The time order inside a line can be either way, while add expects start before end.
        const long long a = std::min(line.info.startTime, line.info.endTime);
        const long long b = std::max(line.info.startTime, line.info.endTime);
        windows.add(static_cast<double>(a) / res, static_cast<double>(b) / res);
    }
    const PointFilter horizontal = [&windows](Eigen::Vector3f p, double seconds) {
        if (!p.allFinite()) return true;
        // Seconds are turned back into ticks, the unit in which the windows are stored.
        const long long t = static_cast<long long>(static_cast<double>(windows.ticksPerSecond) * seconds);
        return !windows.contains(t);
    };
    horizontalLines = findHorizontalLines(sensorData, std::make_shared<PartialProgress>(progress, 0.5), horizontal);
    if (progress) progress->setProgress(100.0);
}

Calibration::MobileScannerSystemCalibration(const IMobileScanData* one, std::shared_ptr<const SensorData> data,
                                            const TrafoEulerAndTrans& range, double tolerance,
                                            std::shared_ptr<IProgress> progress)
    : MobileScannerSystemCalibration(std::vector<const IMobileScanData*>{one}, std::move(data), range, tolerance,
                                     progress) {
    if (progress) progress->setProgress(100.0);
}

LineMap Calibration::findVerticalLines(const IMobileScanData* scan, std::shared_ptr<IProgress> progress,
                                       PointFilter filter) {
    const Kv_1_1::SmartPtr<Ux::PtDataScan> pointData = scan != nullptr ? scan->getPointData() : nullptr;
    if (!pointData)
        AMBULA_THROW_AS("Ux::Ambula::MobileScannerSystemCalibration::findVerticalLines",
                        "Scan data interface not available.");
    // Held in a named variable up to the return, so it covers the reads made by the parallel
    // tasks.
    const ScanAccessHandle access = scan->acquireAccess();
    const int columns = pointData->getColumnCount();
    const int rows = pointData->getRowCount();
    // One slot per column; merged in column order, so on a key two columns share the lower
    // column's line stays, whatever the number of threads.
    std::vector<LineMap> perColumn(static_cast<std::size_t>(std::max(columns, 0)));
    // Each task writes just the slots of its own columns, so no lock is needed. A column count of
    // zero or less gives an empty range and an empty result.
    Ux::Ambula::parallelFor(
        tbb::blocked_range<int>(0, std::max(columns, 0), 1), [&](const tbb::blocked_range<int>& range) {
            for (int c = range.begin(); c < range.end(); ++c) {
                std::vector<Eigen::Vector3f> points;
                std::vector<long long> times;
                for (int r = 0; r < rows; ++r) {
                    long long time = 0;
                    const ScanPointRecord record = scan->getLocalPoint(r, c);
                    // A row without a time ends the column: the points gathered so far are still
                    // fitted, the rows behind it are not read.
                    if (!scan->getPixelTime(r, c, &time)) break;
                    const Eigen::Vector3f p(record.position.x, record.position.y, record.position.z);
                    // True when each coordinate is either zero or NaN. A point with a single NaN
                    // passes here, but its norm is NaN and the constructor's angle filter then
                    // drops it.
                    const bool noReturn = ((p.array() == 0.0f) || p.array().isNaN()).all();
                    if (noReturn) continue;
                    if (filter && filter(p, TimeConversion::convertToSeconds(time))) continue;
                    points.push_back(p);
                    times.push_back(time);
                }
                if (points.size() <= 9) continue;
                try {
                    LineMap lines = fitLines(points, times, 0.01, 0.5, true);
                    // The scan column is kept in scanLine; createDebugFolder reads it to fetch the
                    // column's points again.
                    for (auto& entry : lines) entry.second.info.scanLine = c;
                    perColumn[static_cast<std::size_t>(c)] = std::move(lines);
                } catch (const cv::Exception&) {
                    // A fit that cannot be made leaves the column without lines.
                }
                if (progress) progress->addProgress(100.0 / columns);
            }
        });
    LineMap result;
    for (LineMap& lines : perColumn)
        for (auto& entry : lines) result.insert(std::move(entry));
    return result;
}

LineMap Calibration::findHorizontalLines(std::shared_ptr<const SensorData> data, std::shared_ptr<IProgress> progress,
                                         PointFilter filter) {
    std::vector<const SensorData::TimeMap<mapping::RangefinderData>*> sensors;
    if (data)
        for (const auto& entry : data->rangefinderSensors) sensors.push_back(&entry.second);
    if (sensors.size() > 1)
        AMBULA_THROW_AS("Ux::Ambula::MobileScannerSystemCalibration::findHorizontalLines", "Only 1 Hokuyo supported.");
    LineMap result;
    if (sensors.empty()) return result;
    const int cap = readOption(Options::SystemCalibration_MaxNumHorizontalLines);
    // A negative value would become a huge number in the cast to std::size_t below. Zero is
    // allowed and gives an empty map.
    if (cap < 0) {
        Kv_1_1::String message("Invalid value of option ");
        message << Options::SystemCalibration_MaxNumHorizontalLines.key << ": " << cap;
        AMBULA_THROW_AS("Ux::Ambula::MobileScannerSystemCalibration::findHorizontalLines", message);
    }
    const SensorData::TimeMap<mapping::RangefinderData>& records = *sensors.front();
    const auto share = std::make_shared<PartialProgress>(progress, 1.0);
    std::vector<const mapping::RangefinderData*> list;
    // The map has no access by index, so the parallel loop works on a list of pointers. The
    // records stay alive through data.
    for (const auto& entry : records) list.push_back(entry.second.get());
    std::vector<LineMap> perRecord(list.size());
    Ux::Ambula::parallelFor(
        tbb::blocked_range<std::size_t>(0, list.size(), 1), [&](const tbb::blocked_range<std::size_t>& range) {
            for (std::size_t k = range.begin(); k < range.end(); ++k) {
                const mapping::RangefinderData& record = *list[k];
                const double t0 = record.getTimeStamp().get();
                std::vector<Eigen::Vector3f> points;
                std::vector<long long> times;
                for (const mapping::TimedRangefinderPoint& point : record.getRanges()) {
                    const Eigen::Vector3f p(point.position.x, point.position.y, point.position.z);
                    // The time stored with a point is relative to its record's time stamp.
                    const double t = t0 + static_cast<double>(point.time);
                    if (filter && filter(p, t)) continue;
                    points.push_back(p);
                    times.push_back(TimeConversion::convertToIntegerTime(t));
                }
                if (points.size() <= 14) continue;
                try {
                    LineMap lines = fitLines(points, times, 0.045, 0.5, false);
                    // The time of the whole record, shared by all its lines, unlike a line's key,
                    // which is the time of its middle point.
                    const long long scanLine =
                        static_cast<long long>(t0 * static_cast<double>(TimeConversion::timeResolution));
                    for (auto& entry : lines) entry.second.info.scanLine = scanLine;
                    perRecord[k] = std::move(lines);
                } catch (const cv::Exception&) {
                    // No lines from this record.
                }
                share->addProgress(100.0 / static_cast<double>(list.size()));
            }
        });

    // Group A: lines along x; group B: the others. Each keeps the lines of the largest first
    // point index (equal indices by key), A at most half the cap.
    using Entry = std::pair<long long, const Line*>;
    // The entries point into perRecord, which must stay unchanged until the result is filled. A
    // line with equal x and y parts goes to group B.
    std::vector<Entry> groupA, groupB;
    for (const LineMap& lines : perRecord)
        for (const auto& [key, line] : lines)
            (std::fabs(line.direction.x()) > std::fabs(line.direction.y()) ? groupA : groupB).emplace_back(key, &line);
    const auto later = [](const Entry& a, const Entry& b) {
        if (a.second->info.firstPointIndex != b.second->info.firstPointIndex)
            return a.second->info.firstPointIndex > b.second->info.firstPointIndex;
        return a.first < b.first;
    };
    const std::size_t slots = static_cast<std::size_t>(cap);
    // Slots group A leaves free pass to B, but not the other way round. With a cap of 100, 80
    // lines in A and 30 in B give 50 + 30 = 80 lines; 20 in A and 200 in B give 20 + 80 = 100.
    std::vector<Entry> takenA(std::min(slots / 2, groupA.size()));
    std::partial_sort_copy(groupA.begin(), groupA.end(), takenA.begin(), takenA.end(), later);
    std::vector<Entry> takenB(std::min(slots - takenA.size(), groupB.size()));
    std::partial_sort_copy(groupB.begin(), groupB.end(), takenB.begin(), takenB.end(), later);
    // emplace keeps the first line at a key, so A wins over B on a shared key and the map may hold
    // fewer lines than were taken.
    for (const std::vector<Entry>* taken : {&takenA, &takenB})
        for (const Entry& e : *taken) result.emplace(e.first, *e.second);
    return result;
}

}  // namespace Ux::Ambula
