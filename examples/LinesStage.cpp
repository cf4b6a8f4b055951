// The line stage of the example, driven as a host drives it: for every scan the lines of the
// scanner and of the line LIDAR are detected; createLineCorrespondences builds the
// correspondences from the perturbed start trajectory with the standard parameter object
// (only the two weights set for the rig's noise); their terms, with the IMU and gravity terms of
// the bundle scenario (its own plane, sphere and line-LIDAR point terms off) and the
// undefined-direction terms, are solved by the whole-problem bundler. The truth only scores:
// the share of scanner lines lying on one surface, and the trajectory errors.

#include "LinesStage.h"

#include <chrono>
#include <cstdio>
#include <map>
#include <set>
#include <stdexcept>

#include "ambula/bundler/Bundler.h"
#include "ambula/bundler/UndefinedDirectionsConstraints.h"
#include "ambula/lines/LineCorrespondences.h"
#include "ambula/lines/LinesDetection.h"
#include "sim/BundleScenario.h"
#include "sim/Presets.h"
#include "sim/Recording.h"
#include "sim/SensorSimulation.h"

namespace LD = Ux::Ambula::LinesDetection;

namespace {

double secondsSince(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Whether a scanner line lies on one surface: at least 90 % of its pixels on the same one.
bool onOneSurface(const sim::SimulatedScan& scan, const LD::Result::Line& line) {
    std::map<int, int> counts;
    int total = 0;
    for (int column = line.firstPixel.x; column <= line.lastPixel.x; ++column)
        for (int row = line.firstPixel.y; row <= line.lastPixel.y; ++row, ++total)
            ++counts[scan.surfaceAt(row, column)];
    int best = 0;
    for (const auto& [id, count] : counts)
        if (id >= 0 && count > best) best = count;
    return total > 0 && best >= 0.9 * total;
}

std::size_t lineCount(const LD::Result& result) {
    std::size_t n = 0;
    for (const auto& [column, lines] : result.lines) n += lines.size();
    return n;
}

void printErrors(const char* name, const sim::TrajectoryErrors& e) {
    std::printf("    %-22s translation RMS %7.2f mm, max %7.2f mm; rotation RMS %.3f deg\n", name,
                1000 * e.translationRms, 1000 * e.translationMax, e.rotationRms);
}

}  // namespace

void runLinesStage(const std::string& scenario, std::uint64_t seed, const ProgressFactory& progress) {
    std::printf("\n  line correspondences (%s, line preset's scanner)\n", scenario.c_str());
    const auto total = std::chrono::steady_clock::now();
    auto t0 = total;
    sim::SimulationConfig simulation =
        scenario == "room" ? sim::smallRoomLineSimulation() : sim::corridorLoopLineSimulation();
    simulation.seed = seed;
    const sim::Recording recording(simulation);
    const double simulated = secondsSince(t0);

    sim::BundleScenarioConfig config;
    config.planes = false;
    config.spheres = false;
    config.lineLidar = false;
    config.gravityWeight = 10.0;
    config.velocityChangeWeight = 60.0;
    config.rotationChangeWeight = 600.0;
    config.perturbationSeed = seed;
    sim::BundleScenario bundleScenario(recording, config);
    Ux::Ambula::BundlingProblem& problem = bundleScenario.problem();

    // Detection, scan by scan, both devices.
    t0 = std::chrono::steady_clock::now();
    Ux::Ambula::LineCorrespondencesBase::Detections detections;
    std::size_t scannerLines = 0, scannerPure = 0, lidarLines = 0;
    for (std::size_t i = 0; i < recording.scanCount(); ++i) {
        const sim::SimulatedScan& scan = recording.scan(i);
        auto scanner = std::make_shared<const LD::Result>(LD::detectLines(&scan));
        auto lidar = std::make_shared<const LD::Result>(
            LD::detectLines(scan.getSensorData()->rangefinderSensors.at(sim::kLineLidarSensorName)));
        scannerLines += lineCount(*scanner);
        lidarLines += lineCount(*lidar);
        for (const auto& [column, lines] : scanner->lines)
            for (const LD::Result::Line& line : lines) scannerPure += onOneSurface(scan, line);
        detections.push_back({&scan, {{Device::Quibo, scanner}, {Device::Hokuyo, lidar}}});
    }
    const double detected = secondsSince(t0);

    // Correspondences from the start trajectory, then their terms.
    t0 = std::chrono::steady_clock::now();
    Kv_1_1::SmartPtr<Ux::Ambula::LineCorrespondences::Params> params(new Ux::Ambula::LineCorrespondences::Params);
    params->init(Kv_1_1::BaseNode::CREATE_NEW, nullptr);
    params->QuiboWeight(300.0);   // about 1 / (3 mm)
    params->HokuyoWeight(100.0);  // about 1 / (10 mm)
    std::unique_ptr<Ux::Ambula::LineCorrespondencesBase> correspondences;
    {
        std::fflush(stdout);  // the bar writes to stderr: keep the order of the lines
        const auto bar = progress ? progress("correspondences") : nullptr;
        correspondences = Ux::Ambula::createLineCorrespondences(
            BundlingMode::Standard, detections, bundleScenario.startTrajectory(),
            Kv_1_1::SmartPtr<const Ux::Ambula::LineCorrespondences_SpatialLinesCorrespCreationBaseParameters>(params),
            bar, nullptr);
    }
    const double corresponded = secondsSince(t0);

    t0 = std::chrono::steady_clock::now();
    const auto terms = correspondences->addToBundler(problem, {}, {}, {});
    std::size_t termCount = 0, lineObservations = 0;
    std::set<int> linesInTerms;
    for (const auto& [subTarget, byLine] : terms)
        for (const auto& [lineId, term] : byLine) {
            linesInTerms.insert(lineId);
            ++lineObservations;
            for (const auto* f : term.costFunctions) termCount += f != nullptr;
        }
    std::set<long long> nodeTimes;
    for (const auto& entry : problem.getVariables().nodes) nodeTimes.insert(entry.first);
    const Ux::Ambula::UndefinedDirectionsConstraints undefined(
        BundlingMode::Standard, correspondences->getUndefinedDirectionsByTime(nodeTimes), {0.5, 0.5, 1.0, 100.0});
    const auto stabilising = undefined.addToBundler(problem, bundleScenario.startTrajectory());
    const double termed = secondsSince(t0);

    t0 = std::chrono::steady_clock::now();
    Ux::Ambula::Bundler bundler(problem.getCostFunctions(), problem.getVariables(), "{}");
    bool solved = false;
    {
        std::fflush(stdout);
        const auto bar = progress ? progress("line solve") : nullptr;
        solved = bundler.bundle(bar, nullptr);
    }
    const double solvedTime = secondsSince(t0);

    const double duration = recording.truth().motion().duration();
    std::printf("    %zu scans over %.0f s of recording (simulated in %.1f s), %zu nodes\n", recording.scanCount(),
                duration, simulated, problem.getVariables().nodes.size());
    std::printf("    lines: scanner %zu (%.1f %% on one surface), line LIDAR %zu (%.1f s)\n", scannerLines,
                scannerLines ? 100.0 * static_cast<double>(scannerPure) / static_cast<double>(scannerLines) : 0.0,
                lidarLines, detected);
    std::printf("    correspondences: %zu sub-targets, %zu lines in terms (%.1f s)\n", terms.size(),
                linesInTerms.size(), corresponded);
    std::printf("    terms: %zu line terms over %zu line observations, %zu undefined-direction terms (%.1f s)\n",
                termCount, lineObservations, stabilising.size(), termed);
    std::printf("    solve: %s, %zu iterations (%.1f s)\n", solved ? "converged" : "not converged",
                bundler.getSummary().iterations.size(), solvedTime);
    printErrors("start", bundleScenario.trajectoryErrors(problem.getVariables()));
    printErrors("line correspondences", bundleScenario.trajectoryErrors(bundler.getVariables()));
    const double lineTime = detected + corresponded + termed;
    std::printf("    line part (detection to terms) %.1f s for %.0f s of recording (%.1fx real time); stage %.1f s\n",
                lineTime, duration, lineTime > 0 ? duration / lineTime : 0.0, secondsSince(total));
}
