// The calibration stage of the example: the calibration bay with a known mounting error,
// both rough calibrations and the fine one, one table row per stage and a top view of the
// line LIDAR's standstill profile over the scanner's points near its plane.

#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <Eigen/Geometry>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "ambula/calibration/CorrelationBasedMobileScannerSystemRoughCalibration.h"
#include "ambula/calibration/MobileScannerSystemCalibration.h"
#include "ambula/calibration/MobileScannerSystemRoughCalibration.h"
#include "data/AmbulaOptions.h"
#include "engine/SlamService.h"
#include "mapping/testing/ScopedService.h"
#include "sim/CalibrationBay.h"
#include "sim/CalibrationTruth.h"
#include "sim/Recording.h"

namespace {

using V3 = Eigen::Vector3d;
using Fine = Ux::Ambula::MobileScannerSystemCalibration;
// Simulates one recording with a known mounting error and runs three calibration stages on it,
// comparing each result with the simulated truth. The correlation stage supplies the height and
// the yaw correction from which the fine stage starts; the scan matching result only goes into the
// table. The stages pass their results on through local variables of the one entry function, so
// their order matters. Recording, truth and options have to outlive all stages, which work on
// pointers and references to them. The two drawn panels differ only in the transform used: the
// nominal one against the fine result.
constexpr double kDeg = 3.14159265358979323846 / 180.0;

double since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Brings an angle in radians into -pi to pi, so that differences across the seam stay small: 190
// degrees becomes -170.
double wrapped(double a) { return std::remainder(a, 2.0 * 3.14159265358979323846); }

// A progress bar on stderr, drawn at each whole percent.
class Bar : public IProgress {
public:
    explicit Bar(const char* label) : label_(label) {}
    // Completes the bar and ends its line whatever percentage was reached, so a bar must be
    // destroyed before the next one starts on the same stream.
    ~Bar() override { std::fprintf(stderr, "\r  %-12s [%s] 100%%\n", label_, std::string(30, '#').c_str()); }
    void setProgress(double percent) override { draw(percent_ = percent); }
    void addProgress(double points) override { draw(percent_ += points); }

private:
    void draw(double percent) {
        // Truncation and clamping give a whole number from 0 to 100. Calls that stay within the
        // same percent return without printing, which keeps frequent progress reports cheap.
        const int p = static_cast<int>(std::max(0.0, std::min(100.0, percent)));
        if (p == shown_) return;
        shown_ = p;
        std::fprintf(stderr, "\r  %-12s [%-30s] %3d%%", label_,
                     std::string(static_cast<std::size_t>(p * 30 / 100), '#').c_str(), p);
    }
    const char* label_;
    // Kept as a fraction so that small additions are not lost: four steps of 0.25 move the bar by
    // one percent.
    double percent_ = 0.0;
    // Starts at a value that no clamped percentage can have, so that 0 % is drawn as well.
    int shown_ = -1;
};

Fine::TrafoEulerAndTrans params(const V3& t, const V3& a) {
    Fine::TrafoEulerAndTrans p;
    p.translation = t;
    p.eulerAngles = a;
    return p;
}

// Scanner points within 5 cm of the line LIDAR's plane (carried by `calibration`) and the
// profile averaged over the first standstill, as a top view of 5 m around the line LIDAR.
void drawPanel(cv::Mat& panel, const sim::Recording& recording, const TrafoT<double>& calibration,
               const std::vector<V3>& profile, const std::string& caption) {
    // The panel spans 10 m: at 500 pixels wide that is 50 pixels per metre.
    const double scale = panel.cols / 10.0;
    // The line LIDAR sits in the panel's middle. Image rows grow downwards, hence the minus for y:
    // in a 500 x 500 panel the point (1, 2) lands on pixel (300, 150).
    const auto pixel = [&](const V3& p) {
        return cv::Point(static_cast<int>(panel.cols / 2 + p.x() * scale),
                         static_cast<int>(panel.rows / 2 - p.y() * scale));
    };
    const IMobileScanData& scan = recording.scan(0);
    const auto access = scan.acquireAccess();
    const auto data = scan.getPointData();
    for (int c = 0; c < data->getColumnCount(); ++c)
        for (int r = 0; r < data->getRowCount(); ++r) {
            const ScanPointRecord record = scan.getLocalPoint(r, c);
            if (!record.hasPoint()) continue;
            // After the transform z is the signed distance from the line LIDAR's plane, so a wrong
            // calibration changes both which points are drawn and where they land.
            const V3 p = calibration * V3(record.position.x, record.position.y, record.position.z);
            if (std::fabs(p.z()) < 0.05) cv::circle(panel, pixel(p), 1, cv::Scalar(150, 150, 150), cv::FILLED);
        }
    // Drawn last, so that the profile stays visible where it coincides with the grey points.
    for (const V3& p : profile) cv::circle(panel, pixel(p), 1, cv::Scalar(0, 0, 230), cv::FILLED);
    cv::putText(panel, caption, cv::Point(8, 20), cv::FONT_HERSHEY_SIMPLEX, 0.45, cv::Scalar(0, 0, 0), 1);
}

}  // namespace

int runCalibrationExample(unsigned long long seed, const std::string& png) {
    const mapping::testing::ScopedService service(mapping::engine::slamService());
    // The scan-matching rough calibration votes the matched poses into yaw and height buckets
    // and reports a bucket's lower edge; its default buckets (10 degrees, 0.17 m) only name a
    // coarse cell, so the host asks for 2 degrees and 5 cm. Every other option keeps its default.
    struct InstalledOptions {
        // Keeps the options that were installed before and puts them back on every way out of the
        // function, including an exception. It is declared after the service and is therefore
        // destroyed before it.
        InstalledOptions() : previous(AmbulaOptions::install(Kv_1_1::makeSmart<AmbulaOptions>())) {}
        ~InstalledOptions() { AmbulaOptions::install(previous); }
        Kv_1_1::SmartPtr<AmbulaOptions> previous;
    } options;
    // The returned value is dropped: the call is there to leave the value in the freshly installed
    // options, so it must precede the scan matching.
    AmbulaOptions::getOption<double>(Kv_1_1::String("SystemCalibration_ScanMatcherRotBucketSize"), 2.0 * kDeg);
    AmbulaOptions::getOption<double>(Kv_1_1::String("SystemCalibration_ScanMatcherTransBucketSize"), 0.05);
    std::printf("AmbulaAlgorithms: system calibration on the synthetic calibration bay (seed %llu)\n", seed);
    auto t0 = std::chrono::steady_clock::now();
    sim::SimulationConfig config = sim::calibrationBaySimulation();
    config.seed = seed;
    sim::CalibrationParameters error;
    error.translation = V3(0.03, -0.02, 0.05);
    error.eulerAngles = V3(0.0, 0.0, 3.0 * kDeg);
    // The error has to be in the configuration before the recording and the truth are built, since
    // both are made from it.
    config.rig.scannerError = sim::miscalibration(config.rig, error);
    const sim::Recording recording(config);
    const sim::CalibrationTruth truth(config);
    const double recorded = recording.truth().motion().duration();
    std::printf("  simulated %.0f s: %zu scans and the line LIDAR (%.1f s, not counted below)\n\n", recorded,
                recording.scanCount(), since(t0));
    // Non-owning pointers into the recording, valid as long as it lives.
    std::vector<const IMobileScanData*> scans;
    for (std::size_t k = 0; k < recording.scanCount(); ++k) scans.push_back(&recording.scan(k));
    const sim::RoughCalibration rough = truth.rough();
    const TrafoT<double>& real = truth.trueScannerToLineLidar();

    struct Row {
        const char* stage;
        double z, yaw, x, y, seconds;
        // False for stages that yield only height and yaw; their x and y are then fillers, and the
        // table prints dashes for them.
        bool planar;
        double sx = 0, sy = 0, syaw = 0;
        std::size_t inliers = 0;
    };
    std::vector<Row> rows;

    t0 = std::chrono::steady_clock::now();
    std::vector<double> heights;
    // Nine candidate heights, from 0.30 m to 0.70 m in steps of 5 cm.
    for (int k = 0; k <= 8; ++k) heights.push_back(0.30 + 0.05 * k);
    Ux::Ambula::RoughSystemCalibrationPeak correlation;
    {
        const auto bar = std::make_shared<Bar>("correlation");
        const Ux::Ambula::CorrelationBasedMobileScannerRoughSystemCalibration c(
            scans, recording.sensorData()->rangefinderSensors.at("scan"), heights, bar, nullptr);
        correlation = c.getBestPeak(c.determineTemporalCorrelationPeaks(0.25 * kDeg, 10), 3.0 * kDeg);
    }
    rows.push_back({"correlation", correlation.zOffset, correlation.yaw, 0, 0, since(t0), false});

    t0 = std::chrono::steady_clock::now();
    std::vector<Ux::Ambula::RoughSystemCalibrationPeak> matched;
    {
        const auto bar = std::make_shared<Bar>("scan match");
        matched = Ux::Ambula::calculateRoughSystemCalibration(scans, recording.sensorData(), bar, nullptr);
    }
    // The scan matching may find nothing; the table then simply lacks this row.
    if (!matched.empty()) rows.push_back({"scan match", matched[0].zOffset, matched[0].yaw, 0, 0, since(t0), false});

    t0 = std::chrono::steady_clock::now();
    const sim::CalibrationParameters nominal = truth.nominalParameters();
    Fine::Settings settings;
    settings.start = params(nominal.translation, nominal.eulerAngles);
    settings.start.translation.z() = correlation.zOffset;
    // The start keeps the nominal x, y and tilts. For yaw only the wrapped difference between
    // measured and nominal rough yaw is added: 179 against -179 degrees corrects by -2, not by
    // 358.
    settings.start.eulerAngles.z() += wrapped(correlation.yaw - truth.nominalRough().yaw);
    // Only x, y and yaw get a range. Its 6 cm and 0.06 rad (about 3.4 degrees) exceed the injected
    // 3 cm, 2 cm and 3 degrees. Height has none, so the correlation's value matters here.
    settings.range = params(V3(0.06, 0.06, 0.0), V3(0.0, 0.0, 0.06));
    TrafoT<double> result;
    std::size_t inliers = 0;
    double cost = 0.0;
    {
        // One bar: the line extraction its first half, the run its second.
        const auto bar = std::make_shared<Bar>("fine");
        const Fine fine(&recording.scan(0), recording.sensorData(), params(V3(0.1, 0.1, 0.6), V3(0.02, 0.02, 0.08)),
                        0.05, std::make_shared<PartialProgress>(bar, 0.5));
        fine.run(settings, result, inliers, cost, std::make_shared<PartialProgress>(bar, 0.5), nullptr);
    }
    // Turns the full transform into the rough form, so that its yaw can be compared with the truth
    // like those of the other stages.
    const sim::RoughCalibration fineRough = sim::CalibrationTruth::roughOf(result);
    Row fineRow{
        "fine", result.translation.z(), fineRough.yaw, result.translation.x(), result.translation.y(), since(t0), true};
    fineRow.inliers = inliers;
    rows.push_back(fineRow);

    std::printf("\n  %-12s %8s %9s %9s %9s | %8s %9s %8s %8s | %7s %8s %6s\n", "stage", "z [m]", "yaw [deg]", "x [m]",
                "y [m]", "dz [mm]", "dyaw [deg]", "dx [mm]", "dy [mm]", "inliers", "wall [s]", "x real");
    for (const Row& r : rows) {
        // Wrapped before the conversion to degrees, as the two yaws may lie on either side of the
        // seam.
        const double dyaw = wrapped(r.yaw - rough.yaw) / kDeg;
        if (r.planar) {
            // The last column is recorded time over computing time: 120 s handled in 6 s gives 20.
            // The lower bound on the seconds prevents a division by zero.
            std::printf("  %-12s %8.4f %9.3f %9.4f %9.4f | %8.1f %9.3f %8.2f %8.2f | %7zu %8.2f %6.1f\n", r.stage, r.z,
                        wrapped(r.yaw) / kDeg, r.x, r.y, 1000 * (r.z - rough.zOffset), dyaw,
                        1000 * (r.x - real.translation.x()), 1000 * (r.y - real.translation.y()), r.inliers, r.seconds,
                        recorded / std::max(1e-9, r.seconds));
        } else {
            std::printf("  %-12s %8.4f %9.3f %9s %9s | %8.1f %9.3f %8s %8s | %7s %8.2f %6.1f\n", r.stage, r.z,
                        wrapped(r.yaw) / kDeg, "-", "-", 1000 * (r.z - rough.zOffset), dyaw, "-", "-", "-", r.seconds,
                        recorded / std::max(1e-9, r.seconds));
        }
    }

    // The profile averaged over the first scan's standstill.
    std::vector<V3> profile;
    {
        long long first = 0, last = 0;
        const IMobileScanData& scan = recording.scan(0);
        const auto access = scan.acquireAccess();
        // The first and last column's times bound the sweeps that enter the average, both ends
        // included.
        scan.getPixelTime(0, 0, &first);
        scan.getPixelTime(0, scan.getColumnCount() - 1, &last);
        std::vector<V3> sum;
        std::vector<int> count;
        for (const auto& [time, record] : recording.sensorData()->rangefinderSensors.at("scan")) {
            if (time < first || time > last || !record) continue;
            const auto& points = record->getRanges();
            // The first usable sweep fixes the number of beams; surplus points of a longer one are
            // ignored by the loop's limit.
            if (sum.empty()) {
                sum.assign(points.size(), V3::Zero());
                count.assign(points.size(), 0);
            }
            for (std::size_t i = 0; i < std::min(points.size(), sum.size()); ++i) {
                const auto& p = points[i].position;
                if (!std::isfinite(p.x) || (p.x == 0 && p.y == 0)) continue;
                sum[i] += V3(p.x, p.y, p.z);
                // Counted per beam, so that missing returns do not pull the mean towards the
                // origin: three returns at 2 m out of five sweeps give 6 / 3 = 2 m, not 6 / 5 =
                // 1.2 m.
                ++count[i];
            }
        }
        // Beams without a single return are left out, which also avoids dividing by zero.
        for (std::size_t i = 0; i < sum.size(); ++i)
            if (count[i] > 0) profile.push_back(sum[i] / count[i]);
    }
    cv::Mat image(500, 1000, CV_8UC3, cv::Scalar(255, 255, 255));
    // Both panels are views into the one image and share its pixels, so drawing into them fills
    // the picture that is written below.
    cv::Mat left = image(cv::Rect(0, 0, 500, 500)), right = image(cv::Rect(500, 0, 500, 500));
    const TrafoT<double>& nominalTrafo = truth.nominalScannerToLineLidar();
    char caption[160];
    std::snprintf(caption, sizeof caption, "nominal: dx %.1f mm, dy %.1f mm, dyaw %.2f deg",
                  1000 * (nominalTrafo.translation.x() - real.translation.x()),
                  1000 * (nominalTrafo.translation.y() - real.translation.y()),
                  wrapped(truth.nominalRough().yaw - rough.yaw) / kDeg);
    drawPanel(left, recording, nominalTrafo, profile, caption);
    std::snprintf(caption, sizeof caption, "fine: dx %.2f mm, dy %.2f mm, dyaw %.3f deg",
                  1000 * (result.translation.x() - real.translation.x()),
                  1000 * (result.translation.y() - real.translation.y()), wrapped(fineRough.yaw - rough.yaw) / kDeg);
    drawPanel(right, recording, result, profile, caption);
    cv::line(image, cv::Point(500, 0), cv::Point(500, 499), cv::Scalar(0, 0, 0));
    // A failed write is reported as false and turned into an exception here; the table has already
    // been printed by then.
    if (!cv::imwrite(png, image)) throw std::runtime_error("cannot write " + png);
    std::printf("\n  wrote %s (grey: scanner points near the line LIDAR's plane, red: its standstill profile)\n",
                png.c_str());
    return 0;
}
