// The end-to-end example: a bundle adjustment on the built-in synthetic rig.
//
// A run of the rig through a corridor loop (or a small room) is simulated; its true
// trajectory is perturbed as a drifting SLAM result would be (1 % drift and 1 degree of
// heading error over the run); a bundling problem is built from the simulated scanner and
// line-LIDAR observations of the planes and sphere targets, the IMU and the gravity
// measured at the stops; it is solved whole and in temporal chunks. The program prints the
// errors against the truth before and after, and writes a top view of the trajectories and
// the targets as a PNG.
//
//   ambula_example [--scenario corridor|room|calibration] [--size small|medium|large] [--seed N]
//                  [--png FILE]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <string>

#include <unistd.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "ambula/bundler/Bundler.h"
#include "ambula/bundler/ChunkBasedBundler.h"
#include "data/AmbulaOptions.h"
#include "data/TimeConversion.h"
#include "sim/BundleScenario.h"
#include "sim/Presets.h"

int runCalibrationExample(unsigned long long seed);  // CalibrationExample.cpp

namespace {

struct Arguments {
    std::string scenario = "corridor";
    std::string size = "medium";
    std::uint64_t seed = 1;
    std::string png = "ambula_example.png";
};

Arguments parse(int argc, char** argv) {
    Arguments args;
    for (int i = 1; i < argc; ++i) {
        const std::string key = argv[i];
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc) throw std::invalid_argument("missing value after " + key);
            return argv[++i];
        };
        if (key == "--scenario") args.scenario = value();
        else if (key == "--size") args.size = value();
        else if (key == "--seed") args.seed = std::stoull(value());
        else if (key == "--png") args.png = value();
        else if (key == "--help" || key == "-h") {
            std::cout << "usage: ambula_example [--scenario corridor|room|calibration] [--size small|medium|large] "
                         "[--seed N] [--png FILE]\n";
            std::exit(0);
        } else {
            throw std::invalid_argument("unknown argument " + key);
        }
    }
    if (args.scenario != "corridor" && args.scenario != "room" && args.scenario != "calibration")
        throw std::invalid_argument("unknown scenario");
    if (args.size != "small" && args.size != "medium" && args.size != "large") throw std::invalid_argument("unknown size");
    return args;
}

sim::SimulationConfig simulation(const Arguments& args) {
    sim::SimulationConfig config = args.scenario == "room" ? sim::smallRoomSimulation() : sim::corridorLoopSimulation();
    if (args.scenario == "room") config.scanner.profilesPerScan = 160;  // three scans cover the run
    const double scale = args.size == "small" ? 0.5 : (args.size == "large" ? 2.0 : 1.0);
    config.scanner.profilesPerScan = static_cast<int>(config.scanner.profilesPerScan * scale);
    config.scanner.mirrorRate *= scale;
    config.scanner.rows = static_cast<int>(config.scanner.rows * scale);
    config.scanner.rangeNoise = 0.002;
    config.lineLidar.rangeNoise = 0.01;
    config.imu.gyroNoise = 1e-3;
    config.imu.accelerometerNoise = 0.01;
    config.gravity.noise = 1e-4;
    config.seed = args.seed;
    return config;
}

// A progress bar on the terminal.
class ProgressBar : public IProgress {
public:
    explicit ProgressBar(std::string label) : label_(std::move(label)), terminal_(isatty(fileno(stderr)) != 0) {
        draw();
    }
    ~ProgressBar() override {
        if (!terminal_) draw(true);
        std::fprintf(stderr, "\n");
    }
    void setProgress(double percent) override {
        std::lock_guard<std::mutex> lock(mutex_);
        percent_ = percent;
        draw();
    }
    void addProgress(double points) override {
        std::lock_guard<std::mutex> lock(mutex_);
        percent_ += points;
        draw();
    }

private:
    // On a terminal the bar is redrawn in place whenever it grows; elsewhere it is written
    // once, at the end.
    void draw(bool final = false) {
        const int width = 40;
        const int filled = static_cast<int>(std::min(100.0, std::max(0.0, percent_)) / 100.0 * width + 0.5);
        if ((!terminal_ && !final) || (terminal_ && filled == drawn_ && drawn_ >= 0)) return;
        drawn_ = filled;
        std::fprintf(stderr, "\r  %-18s [%s%s] %5.1f %%", label_.c_str(), std::string(filled, '#').c_str(),
                     std::string(width - filled, ' ').c_str(), std::min(100.0, percent_));
        std::fflush(stderr);
    }
    std::mutex mutex_;
    std::string label_;
    bool terminal_;
    double percent_ = 0.0;
    int drawn_ = -1;
};


double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string fixed(double value, int decimals) {
    char text[32];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// The largest error of the observed planes and spheres, with their numbers.
std::string targetText(const sim::TargetErrors& e) {
    std::string text = "planes " + (e.planes ? fixed(1000 * e.planeDistanceMax, 2) + " mm" : std::string("-"));
    text += " (" + std::to_string(e.planes) + "), spheres ";
    text += (e.spheres ? fixed(1000 * e.sphereCentreMax, 2) + " mm" : std::string("-"));
    return text + " (" + std::to_string(e.spheres) + ")";
}

void printRow(const char* name, const sim::TrajectoryErrors& e, const char* extra) {
    std::printf("  %-16s %10.2f %10.2f %12.4f %12.4f   %s\n", name, 1000 * e.translationRms, 1000 * e.translationMax,
                e.rotationRms, e.rotationMax, extra);
}

// Top view: scanner points of the scans as the floor plan, the sphere targets, and the
// true, start and adjusted trajectories.
void writeTopView(const std::string& file, const sim::BundleScenario& scenario,
                  const std::vector<std::pair<const Ux::Ambula::BundlerVariables*, cv::Scalar>>& adjusted) {
    const sim::Recording& recording = scenario.recording();
    const sim::GroundTruth& truth = recording.truth();
    std::vector<Eigen::Vector3d> plan;
    for (std::size_t s = 0; s < recording.scanCount(); ++s) {
        const sim::SimulatedScan& scan = recording.scan(s);
        const auto grid = scan.getPointData();
        for (int c = 0; c < grid->getColumnCount(); c += 2)
            for (int r = 0; r < grid->getRowCount(); r += 2) {
                long long t = 0;
                const ScanPointRecord point = scan.getLocalPoint(r, c);
                if (!point.hasPoint() || !scan.getPixelTime(r, c, &t)) continue;
                const Eigen::Vector3d local(point.position.x, point.position.y, point.position.z);
                const Eigen::Vector3d world = truth.devicePose(Device::Quibo, t) * local;
                if (world.z() > 0.3 && world.z() < 2.0) plan.push_back(world);
            }
    }
    Eigen::AlignedBox2d box;
    for (const auto& p : plan) box.extend(p.head<2>());
    for (const auto& node : truth.trajectoryData().nodes) box.extend(node.pose.translation.head<2>());
    const double scale = 900.0 / std::max(box.sizes().x(), box.sizes().y());
    const cv::Size size(static_cast<int>(box.sizes().x() * scale) + 100, static_cast<int>(box.sizes().y() * scale) + 100);
    cv::Mat image(size, CV_8UC3, cv::Scalar(255, 255, 255));
    const auto pixel = [&](const Eigen::Vector3d& p) {
        return cv::Point(static_cast<int>((p.x() - box.min().x()) * scale) + 50,
                         size.height - (static_cast<int>((p.y() - box.min().y()) * scale) + 50));
    };
    for (const auto& p : plan) image.at<cv::Vec3b>(pixel(p)) = cv::Vec3b(170, 170, 170);
    for (const auto& [id, sphere] : truth.spheres()) cv::circle(image, pixel(sphere.center), 6, cv::Scalar(0, 0, 0), 2);
    const auto polyline = [&](const std::vector<Eigen::Vector3d>& points, const cv::Scalar& colour, int thickness) {
        for (std::size_t i = 1; i < points.size(); ++i)
            cv::line(image, pixel(points[i - 1]), pixel(points[i]), colour, thickness, cv::LINE_AA);
    };
    std::vector<Eigen::Vector3d> trueLine, startLine;
    for (const auto& node : truth.trajectoryData().nodes) trueLine.push_back(node.pose.translation);
    for (const auto& node : scenario.startTrajectory().nodes) startLine.push_back(node.pose.translation);
    polyline(startLine, cv::Scalar(40, 40, 220), 2);
    polyline(trueLine, cv::Scalar(150, 220, 150), 7);
    for (const auto& [variables, colour] : adjusted) {
        std::vector<Eigen::Vector3d> line;
        for (const auto& [t, pose] : variables->nodes) line.push_back(pose.translation);
        polyline(line, colour, 2);
    }
    const std::vector<std::pair<const char*, cv::Scalar>> legend = {
        {"truth", cv::Scalar(150, 220, 150)}, {"start (drifting)", cv::Scalar(40, 40, 220)},
        {"adjusted, whole", cv::Scalar(200, 90, 20)}, {"adjusted, chunked", cv::Scalar(0, 150, 230)}};
    for (std::size_t i = 0; i < legend.size(); ++i) {
        const cv::Point at(20, 25 + 22 * static_cast<int>(i));
        cv::line(image, at, at + cv::Point(30, 0), legend[i].second, 3);
        cv::putText(image, legend[i].first, at + cv::Point(40, 5), cv::FONT_HERSHEY_SIMPLEX, 0.5, cv::Scalar(0, 0, 0), 1,
                    cv::LINE_AA);
    }
    if (!cv::imwrite(file, image)) throw std::runtime_error("cannot write " + file);
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const Arguments args = parse(argc, argv);
        if (args.scenario == "calibration") return runCalibrationExample(args.seed);
        const auto options = Kv_1_1::makeSmart<AmbulaOptions>();
        AmbulaOptions::install(options);

        std::printf("AmbulaAlgorithms: bundle adjustment on the synthetic rig (%s, %s, seed %llu)\n",
                    args.scenario.c_str(), args.size.c_str(), static_cast<unsigned long long>(args.seed));
        auto t0 = std::chrono::steady_clock::now();
        const sim::Recording recording(simulation(args));
        std::printf("  simulated %.0f s of recording: %zu scans, IMU, line LIDAR (%.1f s)\n",
                    recording.truth().motion().duration(), recording.scanCount(),
                    seconds(std::chrono::steady_clock::now() - t0));

        sim::BundleScenarioConfig config;
        config.perturbationSeed = args.seed;
        config.gravityWeight = 10.0;
        config.velocityChangeWeight = 60.0;
        config.rotationChangeWeight = 600.0;
        t0 = std::chrono::steady_clock::now();
        sim::BundleScenario scenario(recording, config);
        const Ux::Ambula::BundlingProblem& problem = scenario.problem();
        std::printf("  problem: %zu nodes, %zu terms (%zu point observations), %zu planes, %zu spheres (%.1f s)\n\n",
                    problem.getVariables().nodes.size(), problem.getCostFunctions().size(), scenario.observationTerms(),
                    problem.getVariables().planes.size(), problem.getVariables().spheres.size(),
                    seconds(std::chrono::steady_clock::now() - t0));

        Ux::Ambula::Bundler whole(problem.getCostFunctions(), problem.getVariables(), "{}");
        t0 = std::chrono::steady_clock::now();
        {
            auto bar = std::make_shared<ProgressBar>("whole solve");
            whole.bundle(bar, nullptr);
        }
        const double wholeTime = seconds(std::chrono::steady_clock::now() - t0);

        Ux::Ambula::ChunkBasedBundler<Ux::Ambula::Bundler> chunked(
            problem.getCostFunctions(), problem.getVariables(), "{\"Identifier\":\"example\"}",
            sim::chunkWindows(recording.truth(), args.scenario == "room" ? 8.0 : 15.0, 3.0),
            false);  // the device transforms start right: no pre-bundle to settle them
        t0 = std::chrono::steady_clock::now();
        {
            auto bar = std::make_shared<ProgressBar>("chunked solve");
            chunked.bundle(bar, nullptr);
        }
        const double chunkedTime = seconds(std::chrono::steady_clock::now() - t0);

        const sim::TargetErrors wholeTargets = scenario.targetErrors(whole.getVariables());
        const sim::TargetErrors chunkedTargets = scenario.targetErrors(chunked.getVariables());
        const std::string wholeExtra = std::to_string(whole.getSummary().iterations.size()) + " iterations, " +
                                       fixed(wholeTime, 1) + " s; " + targetText(wholeTargets);
        const std::string chunkedExtra = fixed(chunkedTime, 1) + " s; " + targetText(chunkedTargets);
        std::printf("\n  %-16s %10s %10s %12s %12s\n", "trajectory", "RMS [mm]", "max [mm]", "RMS [deg]", "max [deg]");
        printRow("start", scenario.trajectoryErrors(problem.getVariables()), "");
        printRow("whole solve", scenario.trajectoryErrors(whole.getVariables()), wholeExtra.c_str());
        printRow("chunked solve", scenario.trajectoryErrors(chunked.getVariables()), chunkedExtra.c_str());

        writeTopView(args.png, scenario,
                     {{&whole.getVariables(), cv::Scalar(200, 90, 20)}, {&chunked.getVariables(), cv::Scalar(0, 150, 230)}});
        std::printf("\n  top view written to %s\n", args.png.c_str());
        AmbulaOptions::install(nullptr);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "ambula_example: %s\n", e.what());
        return 1;
    }
}
