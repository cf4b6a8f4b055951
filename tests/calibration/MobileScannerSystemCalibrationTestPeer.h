/*
 * Hands tests the private functions and fields of MobileScannerSystemCalibration, passing
 * arguments on without logic of its own. Line maps from fitLines or the two find functions can be
 * put into a calibration with setLines or given directly to determineCorrespondences. The
 * resulting map can be counted, flattened, or optimized: whole through ransac, or as a chosen set
 * through solve. Nothing is stored here, so all state lies in the calibration and the containers a
 * test holds.
 */
#pragma once
// The tests' access to the fine calibration's private steps and members.

#include <memory>
#include <set>
#include <vector>

#include "ambula/calibration/MobileScannerSystemCalibration.h"

namespace Ux::Ambula {

// Private access works only while the calibration class befriends exactly this name in this
// namespace; renaming or moving the struct needs the same change there.
struct MobileScannerSystemCalibrationTestPeer {
    using C = MobileScannerSystemCalibration;

    // The points are taken by value and moved on, so a test that still needs them passes a copy.
    static C::LineMap fitLines(std::vector<Eigen::Vector3f> points, const std::vector<long long>& times,
                               double maxDistance, double maxGap, bool vertical) {
        return C::fitLines(std::move(points), times, maxDistance, maxGap, vertical);
    }
    static TrafoT<double> getTrafo(const Eigen::Matrix<double, 6, 1>& p) { return C::getTrafo(p); }
    static std::vector<TrafoT<double>> getMinMaxTrafos(const C::TrafoEulerAndTrans& centre,
                                                       const C::TrafoEulerAndTrans& range) {
        return C::getMinMaxTrafos(centre, range);
    }
    static C::LineMap findVerticalLines(const IMobileScanData* scan, std::shared_ptr<IProgress> progress,
                                        C::PointFilter filter) {
        return C::findVerticalLines(scan, std::move(progress), std::move(filter));
    }
    static C::LineMap findHorizontalLines(std::shared_ptr<const SensorData> data, std::shared_ptr<IProgress> progress,
                                          C::PointFilter filter) {
        return C::findHorizontalLines(std::move(data), std::move(progress), std::move(filter));
    }
    static const IMobileScanData* scan(const C& c) { return c.scan; }

    static C::RunOutcome calibrate(const C& c, const C::Settings& s, std::shared_ptr<IProgress> progress = nullptr,
                                   std::shared_ptr<Ux::ICancelInfo> cancel = nullptr) {
        return c.calibrate(s, std::move(progress), std::move(cancel));
    }
    static double quantile90(const std::map<const C::Correspondence*, double>& r) { return C::quantile90(r); }

    static void createDebugFolder(const C& c, const Kv_1_1::String& name, const TrafoT<double>& estimate, double offset,
                                  double scale, const C::CorrespondenceMap& map, const C::Settings& settings) {
        c.createDebugFolder(name, estimate, offset, scale, map, settings);
    }

    // Replaces both maps rather than adding to them, so a test has to give the full set of
    // vertical and horizontal lines in one call.
    static void setLines(C& c, C::LineMap vertical, C::LineMap horizontal) {
        c.verticalLines = std::move(vertical);
        c.horizontalLines = std::move(horizontal);
    }

    // A calibration without lines, for its solves.
    static C empty() {
        // Returned as a temporary, so the calibration is built directly in the caller's variable
        // without a copy or move.
        return C(std::vector<const IMobileScanData*>{}, std::make_shared<SensorData>(), C::TrafoEulerAndTrans{}, 0.05,
                 nullptr);
    }
    static C::CorrespondenceMap determineCorrespondences(const C::CorrespondenceMap& previous,
                                                         const C::LineMap& horizontal, const C::LineMap& vertical,
                                                         double maxDistance, const std::vector<TrafoT<double>>* corners,
                                                         double tolerance) {
        return C::determineCorrespondences(previous, horizontal, vertical, maxDistance, corners, tolerance, nullptr);
    }
    static std::size_t count(const C::CorrespondenceMap& m) { return C::countCorrespondences(m); }
    static std::vector<const C::Correspondence*> flatten(const C::CorrespondenceMap& m) {
        return C::flattenCorrespondences(m);
    }
    // Picks the optimizeCorrespondences overload for a set: the solution goes to r and a number is
    // returned. The set holds raw pointers, so the owner of the correspondences must outlive the
    // call.
    static double solve(const C& c, const std::set<const C::Correspondence*>& s, bool fixScale, bool fixOffset,
                        const double* tukey, C::OptimResult& r) {
        return c.optimizeCorrespondences(s, fixScale, fixOffset, tukey, r);
    }
    // Picks the overload for the whole map, which returns its result by value.
    static C::OptimResult ransac(const C& c, const C::CorrespondenceMap& m, bool fixScale, bool fixOffset,
                                 std::shared_ptr<IProgress> progress = nullptr,
                                 std::shared_ptr<Ux::ICancelInfo> cancel = nullptr) {
        return c.optimizeCorrespondences(m, fixScale, fixOffset, std::move(progress), std::move(cancel));
    }
    static double timeTolerance(const C& c) { return c.timeTolerance; }
};

}  // namespace Ux::Ambula
