// The line stage of the example, driven as a host drives it (sim/LineChain.h): for every scan
// the lines of the scanner and of the line LIDAR are detected; the correspondences are built
// from the perturbed start trajectory with the standard parameter object (only the two weights
// set for the rig's noise), written to a stream and rebuilt from it; the rebuilt object's
// terms, with the IMU and gravity terms of the bundle scenario (its own plane, sphere and
// line-LIDAR point terms off) and the undefined-direction terms, are solved as one problem.
// The truth only scores: the share of scanner lines lying on one surface, and the trajectory
// errors.

#include "LinesStage.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>

#include <opencv2/imgproc.hpp>

#include "ambula/foundation/Attr.h"
#include "ambula/foundation/OptionKeys.h"
#include "kv/CriticalSection.h"
#include "sim/Presets.h"
#include "sim/Recording.h"

namespace {

double secondsSince(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void printErrors(const char* name, const sim::TrajectoryErrors& e) {
    std::printf("    %-22s translation RMS %7.2f mm, max %7.2f mm; rotation RMS %.3f deg\n", name,
                1000 * e.translationRms, 1000 * e.translationMax, e.rotationRms);
}

// The node spacing of the line adjustment. The poses are interpolated linearly between nodes:
// on the example's corridor 0.2 s nodes give the result of 0.1 s nodes (2.2 mm RMS both) with
// half the nodes and about half the solve time; from 0.25 s on the interpolation shows.
constexpr double kNodeInterval = 0.2;

constexpr double kDegree = 3.141592653589793 / 180.0;

// Gives a double option of the options another value for the helper's lifetime.
class ScopedOption {
public:
    ScopedOption(AmbulaOptions& options, const Ux::Ambula::OptionKey<double>& option, double value)
        : options_(options), key_(option.key) {
        const Kv_1_1::CriticalSectionLock guard(AmbulaOptions::lock, 1);
        previous_ = Ux::Ambula::readOption(option);  // makes the option when it is new
        set(value);
    }
    ~ScopedOption() {
        const Kv_1_1::CriticalSectionLock guard(AmbulaOptions::lock, 1);
        set(previous_);
    }
    ScopedOption(const ScopedOption&) = delete;
    ScopedOption& operator=(const ScopedOption&) = delete;

private:
    void set(double value) {
        if (auto* attribute = options_.attributes()->findAttr<double>(key_))
            attribute->setValue(value, nullptr, nullptr);
    }
    AmbulaOptions& options_;
    Kv_1_1::String key_;
    double previous_ = 0.0;
};

// Distinct colours (BGR) for the targets, repeated beyond twelve.
cv::Scalar targetColour(int targetId) {
    static const cv::Scalar palette[] = {{180, 119, 31},  {14, 127, 255}, {44, 160, 44},   {40, 39, 214},
                                         {189, 103, 148}, {75, 86, 140},  {194, 119, 227}, {34, 189, 188},
                                         {207, 190, 23},  {120, 120, 0},  {0, 90, 200},    {140, 40, 120}};
    const int n = static_cast<int>(sizeof palette / sizeof palette[0]);
    return palette[((targetId % n) + n) % n];
}

}  // namespace

LinesStageResult runLinesStage(const std::string& scenario, std::uint64_t seed, AmbulaOptions& options,
                               const ProgressFactory& progress) {
    std::printf("\n  line correspondences (%s, line preset's scanner)\n", scenario.c_str());
    auto t0 = std::chrono::steady_clock::now();
    sim::SimulationConfig simulation =
        scenario == "room" ? sim::smallRoomLineSimulation() : sim::corridorLoopLineSimulation();
    simulation.seed = seed;
    sim::Recording recording(simulation);
    const double simulated = secondsSince(t0);

    t0 = std::chrono::steady_clock::now();
    sim::BundleScenarioConfig config = sim::lineTermsOnly(kNodeInterval);
    config.perturbationSeed = seed;
    sim::BundleScenario bundleScenario(recording, config);

    std::fflush(stdout);  // the bars write to stderr: keep the order of the lines
    const sim::LineChain chain(recording, bundleScenario, {}, [&](const char* label) {
        return progress ? progress(label) : std::shared_ptr<IProgress>();
    });
    const auto solveStart = std::chrono::steady_clock::now();
    // The whole-problem solve: the chunk-based one reaches only about 5 cm from the corridor
    // lap's start, whose drift (up to 0.3 m) puts the line targets of the lap's end far from
    // those of its beginning; from a start a fifth as far off both agree.
    //
    // The solver's stop rule (a step that moves 99 % of the nodes by less than 0.1 mm and turns
    // them by less than 0.001 deg) is made for the sub-millimetre adjustments with planes. Here
    // the result is reached within about eight iterations; the twenty after them swing all the
    // nodes' tilt to and fro about one axis by about 0.01 deg, dying away slowly, and change the
    // scores by less than 0.05 mm and 0.001 deg. For this solve the rule's turn is 0.02 deg
    // (about 15 iterations instead of 26), a tenth of the line result's largest rotation error.
    const Ux::Ambula::BundlerVariables adjusted = [&] {
        const ScopedOption turn(options, Ux::Ambula::Options::BundlerAbortRotChange, 0.02 * kDegree);
        const auto bar = progress ? progress("line solve") : nullptr;
        return sim::solveLineProblem(bundleScenario.problem(), BundlingMode::Standard, 0.0, 0.0, bar);
    }();
    const double solved = secondsSince(solveStart);

    LinesStageResult result;
    result.figures = chain.figures();
    result.start = bundleScenario.trajectoryErrors(bundleScenario.problem().getVariables());
    result.adjusted = bundleScenario.trajectoryErrors(adjusted);
    result.seconds = secondsSince(t0);
    result.subTargets = chain.subTargetOutlines();

    const sim::LineChainFigures& f = result.figures;
    const double duration = recording.truth().motion().duration();
    std::printf("    %zu scans over %.0f s of recording (simulated in %.1f s), %zu nodes\n", recording.scanCount(),
                duration, simulated, bundleScenario.problem().getVariables().nodes.size());
    std::printf("    lines: scanner %zu (%.1f %% on one surface), line LIDAR %zu (%.1f s)\n", f.scannerLines,
                100.0 * f.scannerPurity(), f.lineLidarLines, f.detectionSeconds);
    std::printf("    correspondences: %zu lines, %zu targets, %zu sub-targets (%.1f s)\n", f.lines, f.targets,
                f.subTargets, f.correspondenceSeconds);
    std::printf("    stream: %zu bytes written and rebuilt over the workspace's scans (%.2f s)\n", f.streamBytes,
                f.streamSeconds);
    std::printf("    terms: %zu line terms of %zu lines, %zu undefined-direction terms (%.2f s)\n", f.lineTerms,
                f.linesInTerms, f.undefinedDirectionTerms, f.termSeconds);
    std::printf("    whole solve %.1f s\n", solved);
    printErrors("start", result.start);
    printErrors("line correspondences", result.adjusted);
    std::printf("    line part (detection to terms) %.1f s for %.0f s of recording (%.1fx real time); stage %.1f s\n",
                f.linePartSeconds(), duration, f.linePartSeconds() > 0 ? duration / f.linePartSeconds() : 0.0,
                result.seconds);
    return result;
}

std::string linesStageText(const LinesStageResult& result) {
    const sim::LineChainFigures& f = result.figures;
    char text[200];
    std::snprintf(text, sizeof text, "%.1f s; %zu lines, %zu targets, %zu sub-targets, %zu terms", result.seconds,
                  f.scannerLines + f.lineLidarLines, f.targets, f.subTargets, f.lineTerms);
    return text;
}

void drawSubTargets(cv::Mat& image, const std::vector<sim::SubTargetOutline>& subTargets,
                    const std::function<cv::Point(const Eigen::Vector3d&)>& pixel) {
    for (const sim::SubTargetOutline& s : subTargets) {
        if (s.points.empty()) continue;
        std::vector<cv::Point> points, hull;
        for (const auto& p : s.points) points.push_back(pixel(p));
        cv::convexHull(points, hull);
        const cv::Scalar colour = targetColour(s.targetId);
        if (std::abs(s.targetNormal.z()) < 0.9) {
            // A wall seen from above: a thin strip.
            cv::fillConvexPoly(image, hull, colour, cv::LINE_AA);
            continue;
        }
        // Floor and ceiling: the cell's outline and diagonal hatching inside it, the floor's
        // and the ceiling's at right angles.
        const int direction = s.targetNormal.z() > 0 ? 1 : -1;
        const cv::Rect box = cv::boundingRect(hull) & cv::Rect(0, 0, image.cols, image.rows);
        if (box.empty()) continue;
        cv::Mat mask(box.size(), CV_8U, cv::Scalar(0));
        std::vector<cv::Point> local;
        for (const auto& p : hull) local.push_back(p - box.tl());
        cv::fillConvexPoly(mask, local, cv::Scalar(255));
        cv::Mat roi = image(box);
        for (int y = 0; y < box.height; ++y)
            for (int x = 0; x < box.width; ++x)
                if (mask.at<std::uint8_t>(y, x) && (box.x + x + direction * (box.y + y) + 6000) % 6 == 0)
                    roi.at<cv::Vec3b>(y, x) =
                        cv::Vec3b(static_cast<std::uint8_t>(colour[0]), static_cast<std::uint8_t>(colour[1]),
                                  static_cast<std::uint8_t>(colour[2]));
        cv::polylines(image, hull, true, colour, 1, cv::LINE_AA);
    }
}
