/*
 * Finds circular arcs of roughly a given radius in the columns of a mobile scan. extractCircles3
 * checks the input and chooses the regions: the whole selection for a moving scanner, or an
 * ellipse around each usable fitted sphere for a stationary one. detectCircles3 splits a region
 * into blocks of columns and runs detectCirclesInColumns on them in parallel under a read lock.
 * The results are joined in column order, and filterDetectedCircles drops the weak circles at the
 * end if asked.
 */
#include "ambula/scananalysis/Circle3Detection.h"

#include <algorithm>
#include <cmath>

#include <tbb/blocked_range.h>
#include <tbb/partitioner.h>
#include <tbb/task_group.h>

#include "ScanAccess.h"
#include "ambula/foundation/Exceptions.h"
#include "ambula/foundation/InternalError.h"
#include "ambula/foundation/ParallelFor.h"
#include "data/PlaneExFit.h"
#include "ux/Polar3d.h"
#include "ux/PtDataAccess.h"
#include "ux/SphereFit.h"
#include "win/Thread.h"

namespace Ux::Ambula {

namespace {

constexpr const char* FILE_NAME = "Circle3Detection";
constexpr const wchar_t* EXTRACT = L"Ux::Ambula::extractCircles3";
constexpr const wchar_t* DETECT = L"`anonymous-namespace'::detectCircles3";

[[noreturn]] void fail(const wchar_t* function, const wchar_t* message, unsigned line) {
    throwInternalError(Kv_1_1::String(message), Kv_1_1::String(function), FILE_NAME, line);
}

void checkCancelAt(const std::shared_ptr<Ux::ICancelInfo>& cancel, const wchar_t* function, unsigned line) {
    if (cancel && cancel->isCancelled())
        throw CancelException(Kv_1_1::String(function), Kv_1_1::String(FILE_NAME), line);
}

// The polar angle of a point as Ux::Polar3d computes it.
double polarAngle(const Eigen::Vector3d& c) {
    // A point closer than 5e-6 to the origin gets angle 0: a norm of 4e-6 gives 0.4, which rounds
    // to 0.
    if (std::llround(c.norm() * 1e5) == 0) return 0.0;
    return Ux::Polar3d<double>(c).theta;
}

Eigen::Vector3f toVector(const ScanPointRecord& r) { return Eigen::Vector3f(r.position.x, r.position.y, r.position.z); }

}  // namespace

namespace circle_detection {

// Fetches pixel (x, y) and tells whether it can be used. A null selection means that the rectangle
// alone decides. On false the record may still have been overwritten, so callers must not use it.
bool readScanPoint(const IMobileScanData* scan, const Ux::Rect& rect, const Ux::SelectionEntry* selection, int x, int y,
                   ScanPointRecord& record) {
    if (scan == nullptr || !rect.contains(x, y)) return false;
    if (selection != nullptr && selection->lookupPixel(x, y) == -1) return false;
    record = scan->getLocalPoint(y, x);
    return record.hasPoint();
}

int intensityOf(const ScanPointRecord& record) {
    if (record.isColoured()) {
        // The lightness, which is the mean of the smallest and largest channel, times 16: channels
        // 200, 100 and 50 give (50 + 200) * 8 = 2000.
        const int lo = std::min({record.red(), record.green(), record.blue()});
        const int hi = std::max({record.red(), record.green(), record.blue()});
        return (lo + hi) * 8;
    }
    return record.intensity();
}

// Walks each column from top to bottom. It appends only to out, so calls may run at once if each
// has its own vector. endColumn is exclusive, and params.rowStep must be positive for the walk to
// advance.
void detectCirclesInColumns(const ColumnInputs& in, int firstColumn, int endColumn, std::vector<DetectedCircle>& out) {
    const CircleDetectionParams& p = *in.params;
    const double r = p.radius;
    const auto read = [&](int x, int y, ScanPointRecord& rec) {
        return readScanPoint(in.scan, in.rect, in.selection, x, y, rec);
    };
    const auto readablePoints = [&](int x, int from, int to) {
        std::vector<Eigen::Vector3f> points;
        ScanPointRecord rec;
        for (int row = from; row <= to; ++row)
            if (read(x, row, rec)) points.push_back(toVector(rec));
        return points;
    };
    const auto inBounds = [&](double radius) { return radius >= in.rMin && radius <= in.rMax; };

    for (int x = firstColumn; x < endColumn; ++x) {
        // Set by the first candidate that reaches the plane test and reused for the rest of the
        // column, so it must start at zero for each column.
        Eigen::Vector3d n = Eigen::Vector3d::Zero();
        for (int y = in.rect.top; y < in.rect.bottom; y += p.rowStep) {
            ScanPointRecord r1, r2, rm;
            // 1-3. The start point: bright, in the distance range, with an arc of enough rows.
            if (!read(x, y, r1) || intensityOf(r1) < p.minIntensity) continue;
            const Eigen::Vector3f p1 = toVector(r1);
            const float S = p1.norm();
            if (S > p.maxDistance || S < p.minDistance) continue;
            // The rows that a length of one radius covers at distance S. rowsPerMetre is the count
            // at distance 1, so 100 there gives 20 rows at distance 5.
            const int span = static_cast<int>(static_cast<float>(in.rowsPerMetre) / S);
            if (span < p.minRowSpan) continue;
            // 4-5. End and middle points.
            if (!read(x, y + span, r2)) continue;
            const Eigen::Vector3f p2 = toVector(r2);
            const float R = p2.norm();
            if (std::abs(R - S) > 0.5 * r) continue;
            if (!read(x, (y + (y + span)) / 2, rm)) continue;
            const Eigen::Vector3f pm = toVector(rm);
            const float dm = pm.norm();
            // The middle may be nearer than either end by up to r, but farther only by the
            // tolerance. With r = 0.1 and a tolerance of 0.002, ends at 5.0 accept a middle from
            // 4.9 to 5.002.
            const auto bulging = [&](double v) { return v >= -p.bulgeTolerance && v <= r; };
            if (!bulging(S - dm) || !bulging(R - dm)) continue;
            // 6-8. The column plane and the bulge of the middle point towards the scanner.
            if (n == Eigen::Vector3d::Zero()) n = p1.cast<double>().cross(p2.cast<double>());
            // At right angles to the chord within the column plane, pointing away from the
            // scanner, so a middle nearer to the scanner gives a positive bulge. For p1 =
            // (10,0,1), p2 = (10,0,-1) and pm = (9.9,0,0), n is (0,20,0), u becomes (1,0,0) and
            // the bulge is 0.1.
            Eigen::Vector3d u = (p2 - p1).cast<double>().cross(n);
            // A vector that counts as zero has no direction to normalise. The first test also
            // keeps large values away from llround, whose result would leave the range of long
            // long from about 922 on.
            if (u.squaredNorm() >= 0.001 || std::llround(u.squaredNorm() * 1e16) != 0) u.normalize();
            else u = Eigen::Vector3d::UnitX();
            const double bulge = (p1 - pm).cast<double>().dot(u);
            if (bulge < p.bulgeTolerance) {
                y = y + span - p.rowStep;  // the loop's step lands on the candidate's end row
                continue;
            }
            // 9. The circle through the three points.
            const Circle3<float, EmptyCircleInfo> c3(std::vector<Eigen::Vector3f>{p1, pm, p2});
            if (!inBounds(c3.radius)) continue;
            const Circle3Fit::Circle start(c3.center, c3.normal, c3.radius);
            // 10. The first fit only decides.
            {
                // Uses every readable row of the arc, not just every rowStep-th. The final fit
                // starts again from the three-point circle, not from this result.
                Circle3Fit first(start);
                if (!first.fit(readablePoints(x, y, y + span), 0.02f, false)) continue;
                const Circle3Fit::Circle c = first.getCircle();
                if (!inBounds(c.radius) || c.info.rmsError > p.maxRmsError ||
                    c.info.residualCorrelation > p.maxResidualCorrelation)
                    continue;
            }
            // 11-12. Extend along the column while the points stay on the three-point circle.
            const float tolerance2 = static_cast<float>(p.arcTolerance * p.arcTolerance);
            // Each walk goes one step too far, to a row that is off the circle or unreadable, and
            // is then set back. With y = 100, span = 20 and rowStep = 2, if row 124 is the last on
            // the circle, e reaches 126 and ends at 124.
            int e = y + span;
            Eigen::Vector3f pe = p2;
            while (c3.squaredDistance(pe) < tolerance2) {
                e += p.rowStep;
                ScanPointRecord rec;
                if (!read(x, e, rec)) break;
                pe = toVector(rec);
            }
            e -= p.rowStep;
            // The upward walk may reach back over rows already passed: if 98 is on the circle and
            // 96 is not, s ends at 98.
            int s = y;
            Eigen::Vector3f ps = p1;
            while (c3.squaredDistance(ps) < tolerance2) {
                s -= p.rowStep;
                ScanPointRecord rec;
                if (!read(x, s, rec)) break;
                ps = toVector(rec);
            }
            s += p.rowStep;
            // A failed candidate resumes after both its start row and the row it began at, so
            // an arc extended upwards cannot bring the walk back to the same candidate.
            const int resume = std::max(s, y);
            // 13-14. The final fit and the arc's time.
            Circle3Fit last(start);
            if (!last.fit(readablePoints(x, s, e), 0.02f, false)) {
                y = resume;
                continue;
            }
            long long time = 0;
            // The time is that of the arc's middle row, 111 for rows 98 to 124; without one the
            // candidate is given up.
            if (!in.scan->getPixelTime((s + e) / 2, x, &time)) {
                y = resume;
                continue;
            }
            // 15. Emit, and go on below the arc.
            const Circle3Fit::Circle fitted = last.getCircle();
            Info info;
            info.column = x;
            info.firstRow = s;
            info.endRow = e + 1;
            info.fitInfo = fitted.info;
            info.time = time;
            // The normal is that of the three-point circle, not of the final fit. The final radius
            // and errors are tested only by filterDetectedCircles.
            out.emplace_back(fitted.center, c3.normal, fitted.radius, info);
            // Keeps the arc from being found again from its own lower rows: with e = 124 and a
            // step of 2, the next start is row 126.
            y = std::max(e, y);
        }
    }
}

void filterDetectedCircles(std::vector<DetectedCircle>& circles, const CircleDetectionParams& params) {
    const double lo = params.minRadiusFactor * params.radius;
    const double hi = params.maxRadiusFactor * params.radius;
    circles.erase(std::remove_if(circles.begin(), circles.end(),
                                 [&](const DetectedCircle& c) {
                                     const Circle3Fit::FitInfo& f = c.info.fitInfo;
                                     // The negated conjunction also drops a circle when a tested
                                     // value is NaN. The correlation limit here is fixed and
                                     // separate from params.maxResidualCorrelation, which the
                                     // detection uses.
                                     return !(lo <= c.radius && c.radius <= hi && f.rmsError <= params.maxRmsError &&
                                              f.arcAngle >= params.minArcAngle && f.residualCorrelation <= 5e-6);
                                 }),
                  circles.end());
}

// Takes the difference in polar angle between two neighbouring rows at mid-height in one column.
// detectCircles3 applies this step to all rows, so it relies on even row spacing.
double rowThetaStep(const IMobileScanData& scan) {
    const Kv_1_1::SmartPtr<Ux::PtDataScan> data =
        requirePointData(scan, L"`anonymous-namespace'::rowThetaStep", FILE_NAME, __LINE__);
    const int C = scan.getSeamColumn();
    const int R = data->getRowCount();
    const double distance = 1000.0;
    const Kv_1_1::Vec3d<float> a = scan.getLocalPoint(R / 2, C / 2, &distance).position;
    const Kv_1_1::Vec3d<float> b = scan.getLocalPoint(R / 2 + 1, C / 2, &distance).position;
    const float t1 = Ux::Polar3d<float>(Eigen::Vector3f(a.x, a.y, a.z)).theta;
    const float t2 = Ux::Polar3d<float>(Eigen::Vector3f(b.x, b.y, b.z)).theta;
    return std::abs(t1 - t2);
}

// Mode 1 leaves the thread's priority alone, 2 sets the highest, and any other value, such as the
// 0 from detectCircles3, sets the lowest. The body may receive several indices at once and must
// handle the whole range.
void parallelForWithPriority(int begin, int end, std::function<void(int, int)> body, int mode) {
    if (begin >= end) return;
    tbb::task_group_context context;
    Ux::Ambula::parallelFor(
        tbb::blocked_range<int>(begin, end, 1),
        [&body, mode](const tbb::blocked_range<int>& range) {
            if (mode == 1) {
                body(range.begin(), range.end());
                return;
            }
            // Pool threads serve later loops too: give the thread its priority back afterwards.
            const HANDLE self = GetCurrentThread();
            const int previous = GetThreadPriority(self);
            SetThreadPriority(self, mode == 2 ? THREAD_PRIORITY_HIGHEST : THREAD_PRIORITY_LOWEST);
            // Restoring in a destructor covers a body that throws as well.
            struct Restore {
                HANDLE self;
                int previous;
                ~Restore() { SetThreadPriority(self, previous); }
            } restore{self, previous};
            body(range.begin(), range.end());
        },
        tbb::auto_partitioner(), context);
}

std::vector<DetectedCircle> detectCircles3(const CircleDetectionParams& params,
                                           Kv_1_1::SmartPtr<Ux::SelectionEntry> selection,
                                           std::shared_ptr<IProgress> progress,
                                           std::shared_ptr<Ux::ICancelInfo> cancel) {
    if (!selection) return {};
    Ux::PointSet* pointSet = selection->getPointSet();
    Ux::PtDataAccessLock lock(pointSet != nullptr ? pointSet->getPtDataAccess() : nullptr, Ux::PtDataAccess::READ,
                              Ux::PtDataAccessLock::TRY_THEN_WAIT, 5.0);
    if (!lock.lock()) fail(DETECT, L"Couldn't get a PointReadLock.", 86);
    if (!selection->getScanDataInterf()) fail(DETECT, L"Cannot access scan data.", 91);
    const IMobileScanData* scan = dynamic_cast<const IMobileScanData*>(pointSet);
    if (scan == nullptr) fail(DETECT, L"No mobile scan data.", 97);

    const double step = rowThetaStep(*scan);
    if (std::llround(step * 1e5) == 0) fail(DETECT, L"Zero theta angle in between rows.", 122);
    ColumnInputs inputs;
    inputs.params = &params;
    // A radius of 0.1 and a step of 0.001 give 100 rows at distance 1. The step is a divisor,
    // hence the test for zero above.
    inputs.rowsPerMetre = static_cast<std::int32_t>(std::llround(params.radius / step));
    inputs.rect = selection->getBoundingRect();
    // A rectangular selection is the same as its bounding rectangle, so the lookup for each pixel
    // can be left out.
    inputs.selection = selection->getClassType() == Ux::RectSelection::Class() ? nullptr : selection.get();
    inputs.scan = scan;
    inputs.rMin = params.minRadiusFactor * params.radius;
    inputs.rMax = params.maxRadiusFactor * params.radius;

    const int width = inputs.rect.right - inputs.rect.left;
    // Rounded up to count a partial last block: were BLOCK_SIZE 10, a width of 25 would give 3
    // blocks, the third cut off at the right edge by std::min below.
    const int blocks = width > 0 ? (width + BLOCK_SIZE - 1) / BLOCK_SIZE : 0;
    std::vector<std::vector<DetectedCircle>> results(static_cast<std::size_t>(blocks));
    const double share = blocks > 0 ? 100.0 / blocks : 0.0;
    parallelForWithPriority(
        0, blocks,
        [&](int b0, int b1) {
            // Returns without throwing; the check after the loop raises the exception on the
            // calling thread.
            if (cancel && cancel->isCancelled()) return;
            // A range of several blocks puts all its circles in the slot of its first block. No
            // two ranges share a slot, so no lock is needed, and joining the slots in order keeps
            // the columns ascending.
            detectCirclesInColumns(inputs, b0 * BLOCK_SIZE + inputs.rect.left,
                                   std::min(b1 * BLOCK_SIZE + inputs.rect.left, inputs.rect.right),
                                   results[static_cast<std::size_t>(b0)]);
            if (progress) progress->addProgress(share * 0.01);
        },
        0);
    checkCancelAt(cancel, DETECT, 355);
    std::vector<DetectedCircle> circles;
    for (auto& block : results) circles.insert(circles.end(), block.begin(), block.end());
    if (progress) progress->setProgress(100.0);
    return circles;
}

}  // namespace circle_detection

std::vector<DetectedCircle> extractCircles3(Kv_1_1::SmartPtr<Ux::SelectionEntry> selection, double radius, bool filter,
                                            std::shared_ptr<IProgress> progress,
                                            std::shared_ptr<Ux::ICancelInfo> cancel) {
    using namespace circle_detection;
    if (!selection) return {};
    if (!std::isfinite(radius)) fail(EXTRACT, L"The circle radius must be a finite number.", __LINE__);
    const Kv_1_1::SmartPtr<Ux::ScanDataInterf> interf = selection->getScanDataInterf();
    if (!interf) fail(EXTRACT, L"Cannot access scan data.", 399);
    Ux::PointSet* pointSet = interf->getPointSet();
    if (pointSet == nullptr) fail(EXTRACT, L"Cannot access scan data.", 403);
    if (!pointSet->isScanLoaded()) fail(EXTRACT, L"Scan not loaded.", 405);
    const IMobileScanData* scan = dynamic_cast<const IMobileScanData*>(pointSet);
    if (scan == nullptr) fail(EXTRACT, L"No mobile scan data.", 409);

    CircleDetectionParams params;
    params.radius = radius;
    checkCancelAt(cancel, EXTRACT, 415);
    std::vector<DetectedCircle> circles;
    if (!(radius > 0.0)) {
        // No circle has a radius in [0.4 r, 1.2 r] for r <= 0.
        if (progress) progress->setProgress(100.0);
        return circles;
    }

    if (scan->isStationary()) {
        const double V = std::abs(pointSet->getAnglePerColumn());
        const int n = pointSet->getNumRows();
        if (n == 0) return circles;
        const double d = std::abs(pointSet->getVerticalAngleRange()) / n;
        const double columns = interf->getColumnCount();
        const double rows = interf->getRowCount();

        Ux::FitSettings settings;
        settings.setSetting(L"SphereRadii", std::vector<double>{radius});
        settings.setSelection(selection);
        const Kv_1_1::SmartPtr<Ux::Container> fits =
            Ux::ContainerFit::createFitTo(Ux::ContainerFit::SPHERE_FIT, settings, nullptr);
        const auto spheres = Ux::FindObject(Ux::Sphere::Class()).find(*fits);
        const double sphereShare = spheres.empty() ? 0.0 : 98.0 / double(spheres.size());
        for (const auto& object : spheres) {
            const auto sphereFits = Ux::FindObject(Ux::SphereFit::Class(), false).find(*object);
            if (sphereFits.size() != 1) continue;
            const Kv_1_1::SmartPtr<Ux::SelectionEntry> fitSelection =
                static_cast<const Ux::SphereFit*>(sphereFits[0].get())->getSelection();
            if (fitSelection) {
                const Ux::Rect box = fitSelection->getBoundingRect();
                // The middle of the fit's box is the starting hint for findPixel. The inner max
                // keeps the upper limit from falling below 0, which std::clamp does not allow.
                const int hintColumn = std::clamp((box.left + box.right) / 2, 0, std::max(0, int(columns) - 1));
                const int hintRow = std::clamp((box.top + box.bottom) / 2, 0, std::max(0, int(rows) - 1));
                const Kv_1_1::Vec3d<double> cv =
                    Ux::AttrPtr<Kv_1_1::Vec3d<double>>(object.get(), Ux::Sphere::CENTER_TOKEN).value();
                const Eigen::Vector3d c(cv.x, cv.y, cv.z);
                int column = 0, row = 0;
                // Half the angle under which the sphere is seen, about 0.05 for a radius of 0.1 at
                // distance 2; NaN if the distance is below the radius.
                const double alpha = std::asin(radius / c.norm());
                // A centre within r of the scanner has no apparent size, and a pixel that is not
                // found has no place: such a sphere is skipped.
                if (std::isfinite(alpha) && pointSet->findPixel(c, hintColumn, hintRow, column, row)) {
                    const double theta = polarAngle(c);
                    // With alpha = 0.05 and 0.001 per column and row, the ellipse is 100 rows high
                    // and, at theta = pi / 2, 100 columns wide. At theta = pi / 6 the cosine is
                    // 0.5 and the width 200, as columns crowd together towards the poles.
                    double width = std::abs(2.0 * alpha / V / std::cos(M_PI / 2.0 - theta));
                    double height = 2.0 * alpha / d;
                    // At the poles, or with a zero column angle, the ellipse would be infinite.
                    width = std::isfinite(width) ? std::min(width, columns) : columns;
                    height = std::isfinite(height) ? std::min(height, rows) : rows;
                    const auto ellipse =
                        Kv_1_1::makeSmart<Ux::EllipseSelection>(interf, column, row, width, height, 0.0);
                    ellipse->update();
                    // This loop handles progress and cancelling for each sphere, so the inner call
                    // gets neither, and a cancel waits until the current search is done.
                    const std::vector<DetectedCircle> found = detectCircles3(params, ellipse, nullptr, nullptr);
                    circles.insert(circles.end(), found.begin(), found.end());
                }
            }
            if (progress) progress->addProgress(sphereShare);
            checkCancelAt(cancel, EXTRACT, 490);
        }
    } else {
        std::shared_ptr<IProgress> part = progress ? std::make_shared<PartialProgress>(progress, 0.98) : nullptr;
        circles = detectCircles3(params, selection, part, cancel);
    }
    if (filter) filterDetectedCircles(circles, params);
    if (progress) progress->setProgress(100.0);
    // A cancel that arrives during the filtering still throws instead of returning circles.
    checkCancelAt(cancel, EXTRACT, 505);
    return circles;
}

}  // namespace Ux::Ambula
