// The end-to-end example: a bundle adjustment on the built-in synthetic rig.
//
// A run of the rig through a corridor loop (or a small room) is simulated; its 2D and 3D
// trajectories are computed from the recording by the library's SLAM engine, and the 3D one
// starts the adjustment (--start perturbed starts it instead from the true trajectory
// perturbed as a drifting SLAM result would be: 1 % drift and 1 degree of heading error over
// the run); a bundling problem is built from the simulated scanner and
// line-LIDAR observations of the planes and sphere targets, the IMU and the gravity
// measured at the stops; it is solved whole and in temporal chunks. The program prints the
// errors against the truth before and after, and writes a top view of the trajectories and
// the targets as a PNG. Scan analysis runs as a host runs it (examples/ScanAnalysisStage) on
// a finer scan of the same run: sphere targets from the scans' circles go into a second
// adjustment in place of the truth's sphere observations; then the floor plane of every scan,
// the moving-object masks, the local scan points filter and the reflectance compensation,
// each scored against the truth with its wall time; a panorama of one scan with its masks is
// written beside the top view (FILE_scan.png).
// A line-correspondence stage (examples/LinesStage; `--lines off` leaves it out) adjusts the line
// preset's run with line terms only and adds its row to the table and its sub-target cells to
// the top view.
//
//   ambula_example [--scenario corridor|room|calibration] [--size small|medium|large] [--seed N]
//                  [--png FILE] [--start slam|perturbed] [--no-scan-analysis] [--lines on|off]

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "LinesStage.h"
#include "ScanAnalysisStage.h"
#include "TrajectoryStage.h"
#include "ambula/bundler/Bundler.h"
#include "ambula/bundler/ChunkBasedBundler.h"
#include "data/AmbulaOptions.h"
#include "data/TimeConversion.h"
#include "sim/BundleScenario.h"
#include "sim/Presets.h"
#include "sim/ReflectanceDistortion.h"

int runCalibrationExample(unsigned long long seed, const std::string& png);  // CalibrationExample.cpp

namespace {

struct Arguments {
    std::string scenario = "corridor";
    std::string size = "medium";
    std::uint64_t seed = 1;
    std::string png = "ambula_example.png";
    bool pngGiven = false;  // the calibration scenario has its own default picture
    std::string lines = "on";
    bool scanAnalysis = true;
    std::string start = "slam";
};

const char* const kUsage =
    "usage: ambula_example [--scenario corridor|room|calibration] [--size small|medium|large] [--seed N] [--png FILE]\n"
    "                     [--start slam|perturbed] [--no-scan-analysis] [--lines on|off]\n"
    "  --lines off leaves out the line-correspondence stage (on by default)\n";

// A seed: decimal digits only, within 64 bits.
std::uint64_t parseSeed(const std::string& text) {
    const bool digits = !text.empty() && text.size() <= 20 &&
                        std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    errno = 0;
    const unsigned long long value = digits ? std::strtoull(text.c_str(), nullptr, 10) : 0;
    if (!digits || errno == ERANGE)
        throw std::invalid_argument("--seed \"" + text + "\": expected a whole number from 0 to 18446744073709551615");
    return value;
}

std::string oneOf(const std::string& option, const std::string& value, const std::vector<std::string>& choices) {
    if (std::find(choices.begin(), choices.end(), value) != choices.end()) return value;
    std::string list;
    for (const std::string& c : choices) list += (list.empty() ? "" : ", ") + c;
    throw std::invalid_argument(option + " \"" + value + "\": expected one of " + list);
}

// Fails now, before any computation, when the picture could not be written: the file is
// opened for writing (and removed again when it did not exist before).
void checkWritable(const std::string& file) {
    const bool existed = access(file.c_str(), F_OK) == 0;
    FILE* f = std::fopen(file.c_str(), "ab");
    if (!f) throw std::invalid_argument("--png \"" + file + "\": cannot write there (" + std::strerror(errno) + ")");
    std::fclose(f);
    if (!existed) std::remove(file.c_str());
}

Arguments parse(int argc, char** argv) {
    Arguments args;
    for (int i = 1; i < argc; ++i) {
        const std::string key = argv[i];
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc) throw std::invalid_argument("missing value after " + key);
            return argv[++i];
        };
        if (key == "--scenario") args.scenario = oneOf(key, value(), {"corridor", "room", "calibration"});
        else if (key == "--size") args.size = oneOf(key, value(), {"small", "medium", "large"});
        else if (key == "--seed") args.seed = parseSeed(value());
        else if (key == "--png") {
            args.png = value();
            args.pngGiven = true;
        } else if (key == "--lines") args.lines = oneOf(key, value(), {"on", "off"});
        else if (key == "--no-scan-analysis") args.scanAnalysis = false;
        else if (key == "--start") args.start = oneOf(key, value(), {"slam", "perturbed"});
        else if (key == "--help" || key == "-h") {
            std::cout << kUsage;
            std::exit(0);
        } else {
            throw std::invalid_argument("unknown argument \"" + key + "\"\n" + kUsage);
        }
    }
    if (args.png.empty()) throw std::invalid_argument("--png: expected a file name");
    if (args.scenario == "calibration" && !args.pngGiven) args.png = "ambula_calibration.png";
    checkWritable(args.png);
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
    std::printf("  %-20s %10.2f %10.2f %12.4f %12.4f   %s\n", name, 1000 * e.translationRms, 1000 * e.translationMax,
                e.rotationRms, e.rotationMax, extra);
}

struct Drawn {
    const char* name;
    const Ux::Ambula::BundlerVariables* variables;
    cv::Scalar colour;
};

// A computed trajectory (2D or 3D stage) drawn as its own line.
struct DrawnNodes {
    const char* name;
    const std::vector<TrajectoryNode>* nodes;
    cv::Scalar colour;
};

const cv::Scalar kBlack(0, 0, 0), kPlanGrey(170, 170, 170), kTruthGreen(150, 220, 150), kStartRed(40, 40, 220);

void text(cv::Mat& image, const std::string& s, cv::Point at, double size = 0.5, int thickness = 1) {
    cv::putText(image, s, at, cv::FONT_HERSHEY_SIMPLEX, size, kBlack, thickness, cv::LINE_AA);
}

// A round length for a scale bar of about `about` metres.
double roundLength(double about) {
    double step = 1e-3;
    for (const double candidate :
         {0.001, 0.002, 0.005, 0.01, 0.02, 0.05, 0.1, 0.2, 0.5, 1.0, 2.0, 5.0, 10.0, 20.0, 50.0, 100.0})
        if (candidate <= about) step = candidate;
    return step;
}

// The picture: a title; a top view with the scanner points of the scans as the floor plan,
// the sphere targets, the true, start and adjusted trajectories and a scale bar; a legend
// beside the plan; below, the position error of every node along the run (start, whole,
// chunked) on a logarithmic scale, so that the two adjusted results can be told apart.
void writePicture(const std::string& file, const std::string& title, const sim::BundleScenario& scenario,
                  const std::vector<Drawn>& drawn, const std::vector<DrawnNodes>& stages, const char* startName,
                  const std::vector<sim::SubTargetOutline>& subTargets,
                  const std::vector<Eigen::Vector3d>& detectedSpheres) {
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
    const int margin = 50, titleHeight = 40, legendWidth = 290, panelHeight = 280;
    const int planWidth = static_cast<int>(box.sizes().x() * scale) + 2 * margin;
    const int planHeight = static_cast<int>(box.sizes().y() * scale) + 2 * margin;
    const int width = std::max(planWidth + legendWidth, 700);
    cv::Mat image(cv::Size(width, titleHeight + planHeight + panelHeight), CV_8UC3, cv::Scalar(255, 255, 255));
    text(image, title, cv::Point(margin, 28), 0.7, 2);

    const auto pixel = [&](const Eigen::Vector3d& p) {
        return cv::Point(static_cast<int>((p.x() - box.min().x()) * scale) + margin,
                         titleHeight + planHeight - (static_cast<int>((p.y() - box.min().y()) * scale) + margin));
    };
    for (const auto& p : plan) image.at<cv::Vec3b>(pixel(p)) = cv::Vec3b(170, 170, 170);
    drawSubTargets(image, subTargets, pixel);
    for (const auto& [id, sphere] : truth.spheres()) cv::circle(image, pixel(sphere.center), 6, kBlack, 2);
    const cv::Scalar kDetected(200, 0, 200);
    for (const Eigen::Vector3d& c : detectedSpheres)
        cv::drawMarker(image, pixel(c), kDetected, cv::MARKER_CROSS, 14, 2);
    const auto polyline = [&](const std::vector<Eigen::Vector3d>& points, const cv::Scalar& colour, int thickness) {
        for (std::size_t i = 1; i < points.size(); ++i)
            cv::line(image, pixel(points[i - 1]), pixel(points[i]), colour, thickness, cv::LINE_AA);
    };
    // The estimates are drawn after the move the scores leave free (they may live in the
    // SLAM engine's frame).
    std::vector<Eigen::Vector3d> trueLine, startLine;
    for (const auto& node : truth.trajectoryData().nodes) trueLine.push_back(node.pose.translation);
    const auto startAlignment = example::alignmentToTruth(recording, scenario.startTrajectory().nodes);
    for (const auto& node : scenario.startTrajectory().nodes)
        startLine.push_back(startAlignment(node.pose.translation));
    polyline(trueLine, kTruthGreen, 7);
    for (const DrawnNodes& d : stages) {
        std::vector<Eigen::Vector3d> line;
        const auto alignment = example::alignmentToTruth(recording, *d.nodes);
        for (const auto& node : *d.nodes) line.push_back(alignment(node.pose.translation));
        polyline(line, d.colour, 2);
    }
    polyline(startLine, kStartRed, 2);
    for (const Drawn& d : drawn) {
        if (!d.variables) continue;
        std::vector<Eigen::Vector3d> line;
        const auto alignment = example::alignmentToTruth(recording, *d.variables);
        for (const auto& [t, pose] : d.variables->nodes) line.push_back(alignment(pose.translation));
        polyline(line, d.colour, 2);
    }

    // Scale bar under the plan's lower left corner.
    const double barLength = roundLength(0.25 * box.sizes().maxCoeff());
    const cv::Point barStart(margin, titleHeight + planHeight - 18);
    const cv::Point barEnd = barStart + cv::Point(static_cast<int>(barLength * scale), 0);
    cv::line(image, barStart, barEnd, kBlack, 3);
    cv::line(image, barStart + cv::Point(0, -6), barStart + cv::Point(0, 6), kBlack, 2);
    cv::line(image, barEnd + cv::Point(0, -6), barEnd + cv::Point(0, 6), kBlack, 2);
    char barText[32];
    std::snprintf(barText, sizeof barText, "%g m", barLength);
    text(image, barText, barEnd + cv::Point(10, 5));

    // Legend beside the plan.
    int row = titleHeight + margin;
    const int legendX = planWidth + 10;
    const auto legendLine = [&](const char* name, const cv::Scalar& colour, int thickness) {
        cv::line(image, cv::Point(legendX, row), cv::Point(legendX + 30, row), colour, thickness);
        text(image, name, cv::Point(legendX + 40, row + 5));
        row += 24;
    };
    legendLine("truth", kTruthGreen, 5);
    for (const DrawnNodes& d : stages) legendLine(d.name, d.colour, 2);
    legendLine(startName, kStartRed, 2);
    for (const Drawn& d : drawn)
        if (d.variables) legendLine(d.name, d.colour, 2);
    cv::circle(image, cv::Point(legendX + 15, row), 6, kBlack, 2);
    text(image, "sphere targets", cv::Point(legendX + 40, row + 5));
    row += 24;
    if (!subTargets.empty()) {
        cv::rectangle(image, cv::Point(legendX + 4, row - 6), cv::Point(legendX + 26, row + 6),
                      cv::Scalar(180, 119, 31), 1);
        for (int k = 0; k < 22; k += 6)
            cv::line(image, cv::Point(legendX + 4 + k, row + 6), cv::Point(legendX + 4 + std::min(k + 12, 22), row - 6),
                     cv::Scalar(180, 119, 31), 1);
        text(image, "line sub-targets by target", cv::Point(legendX + 40, row + 5));
        row += 18;
        text(image, "(floor and ceiling hatched)", cv::Point(legendX + 40, row + 5), 0.45);
        row += 24;
    }
    if (!detectedSpheres.empty()) {
        cv::drawMarker(image, cv::Point(legendX + 15, row), kDetected, cv::MARKER_CROSS, 14, 2);
        text(image, "detected spheres (adjusted)", cv::Point(legendX + 40, row + 5));
        row += 24;
    }
    for (int k = 0; k < 12; ++k)
        image.at<cv::Vec3b>(cv::Point(legendX + 2 * k + 4, row + (k % 3) - 1)) = cv::Vec3b(170, 170, 170);
    text(image, "floor plan (scanner points)", cv::Point(legendX + 40, row + 5));

    // Error along the run: position error of every node, logarithmic in millimetres.
    const int top = titleHeight + planHeight + 30, bottom = titleHeight + planHeight + panelHeight - 40;
    const int left = margin + 40, right = width - margin;
    text(image, "position error along the run [mm]", cv::Point(left, top - 10));
    std::vector<std::pair<std::vector<sim::NodeError>, cv::Scalar>> series;
    series.emplace_back(scenario.nodeErrors(scenario.problem().getVariables()), kStartRed);
    for (const Drawn& d : drawn)
        if (d.variables) series.emplace_back(scenario.nodeErrors(*d.variables), d.colour);
    double last = 1.0, largest = 1.0;
    for (const auto& [errors, colour] : series)
        for (const sim::NodeError& e : errors) {
            last = std::max(last, e.seconds);
            largest = std::max(largest, 1000.0 * e.translation);
        }
    const double lowDecade = -1.0, highDecade = std::ceil(std::log10(largest));
    const auto plot = [&](double seconds, double millimetres) {
        const double decade = std::clamp(std::log10(std::max(millimetres, 1e-3)), lowDecade, highDecade);
        return cv::Point(left + static_cast<int>((right - left) * seconds / last),
                         bottom - static_cast<int>((bottom - top) * (decade - lowDecade) / (highDecade - lowDecade)));
    };
    cv::rectangle(image, cv::Point(left, top), cv::Point(right, bottom), kBlack, 1);
    for (double decade = lowDecade; decade <= highDecade; decade += 1.0) {
        const int y = plot(0.0, std::pow(10.0, decade)).y;
        cv::line(image, cv::Point(left, y), cv::Point(right, y), cv::Scalar(225, 225, 225), 1);
        char label[16];
        std::snprintf(label, sizeof label, "%g", std::pow(10.0, decade));
        text(image, label, cv::Point(left - 45, y + 5), 0.4);
    }
    for (const auto& [errors, colour] : series)
        for (std::size_t i = 1; i < errors.size(); ++i)
            cv::line(image, plot(errors[i - 1].seconds, 1000.0 * errors[i - 1].translation),
                     plot(errors[i].seconds, 1000.0 * errors[i].translation), colour, 1, cv::LINE_AA);
    char axis[48];
    std::snprintf(axis, sizeof axis, "time [s], 0 to %.0f", last);
    text(image, axis, cv::Point(left, bottom + 25), 0.45);

    if (!cv::imwrite(file, image)) throw std::runtime_error("cannot write " + file);
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const Arguments args = parse(argc, argv);
        if (args.scenario == "calibration") return runCalibrationExample(args.seed, args.png);
        const auto options = Kv_1_1::makeSmart<AmbulaOptions>();
        AmbulaOptions::install(options);

        std::printf("AmbulaAlgorithms: bundle adjustment on the synthetic rig (%s, %s, seed %llu)\n",
                    args.scenario.c_str(), args.size.c_str(), static_cast<unsigned long long>(args.seed));
        auto t0 = std::chrono::steady_clock::now();
        const sim::Recording recording(simulation(args));
        std::printf("  simulated %.0f s of recording: %zu scans, IMU, line LIDAR (%.1f s)\n",
                    recording.truth().motion().duration(), recording.scanCount(),
                    seconds(std::chrono::steady_clock::now() - t0));

        const example::TrajectoryStage stage = example::computeTrajectories(
            recording, [](const std::string& label) { return std::make_shared<ProgressBar>(label); });

        // Scan analysis works on a finer scan of the same run (small: half as fine); its
        // reflectances carry a known distortion that the compensation is to remove.
        std::unique_ptr<sim::Recording> scans;
        std::vector<std::vector<std::uint16_t>> albedo;
        example::Circles circles;
        double scanSeconds = 0.0;
        if (args.scanAnalysis) {
            t0 = std::chrono::steady_clock::now();
            scans = std::make_unique<sim::Recording>(
                example::scanAnalysisSimulation(simulation(args), args.size == "small"));
            for (std::size_t i = 0; i < scans->scanCount(); ++i)
                albedo.push_back(sim::distortReflectances(scans->scan(i)));
            scanSeconds = seconds(std::chrono::steady_clock::now() - t0);
            circles = example::detectCircles(*scans);
        }

        // Observations keep their sensor times between the nodes.
        sim::BundleScenarioConfig config = sim::BundleScenarioConfig::withMotionTerms();
        config.perturbationSeed = args.seed;
        if (args.start == "slam") config.startTrajectory = &stage.start;
        t0 = std::chrono::steady_clock::now();
        sim::BundleScenario scenario(recording, config);
        const Ux::Ambula::BundlingProblem& problem = scenario.problem();
        std::printf("  problem: %zu nodes, %zu terms (%zu point observations), %zu planes, %zu spheres (%.1f s)\n\n",
                    problem.getVariables().nodes.size(), problem.getCostFunctions().size(), scenario.observationTerms(),
                    problem.getVariables().planes.size(), problem.getVariables().spheres.size(),
                    seconds(std::chrono::steady_clock::now() - t0));

        const auto solveWhole = [&](const Ux::Ambula::BundlingProblem& p, const char* label, double& time) {
            auto bundler = std::make_unique<Ux::Ambula::Bundler>(p.getCostFunctions(), p.getVariables(), "{}");
            const auto start = std::chrono::steady_clock::now();
            bundler->bundle(std::make_shared<ProgressBar>(label), nullptr);
            time = seconds(std::chrono::steady_clock::now() - start);
            return bundler;
        };
        const auto solveChunked = [&](const Ux::Ambula::BundlingProblem& p, const char* label, double& time) {
            auto bundler = std::make_unique<Ux::Ambula::ChunkBasedBundler<Ux::Ambula::Bundler>>(
                p.getCostFunctions(), p.getVariables(), "{\"Identifier\":\"example\"}",
                sim::chunkWindows(p.getVariables(), args.scenario == "room" ? 8.0 : 15.0, 3.0),
                false);  // the device transforms start right: no pre-bundle to settle them
            const auto start = std::chrono::steady_clock::now();
            bundler->bundle(std::make_shared<ProgressBar>(label), nullptr);
            time = seconds(std::chrono::steady_clock::now() - start);
            return bundler;
        };
        double wholeTime = 0.0, chunkedTime = 0.0;
        const auto wholeSolver = solveWhole(problem, "whole solve", wholeTime);
        const auto chunkedSolver = solveChunked(problem, "chunked solve", chunkedTime);
        const Ux::Ambula::Bundler& whole = *wholeSolver;
        const Ux::Ambula::ChunkBasedBundler<Ux::Ambula::Bundler>& chunked = *chunkedSolver;

        // The same adjustment with the sphere targets found in the scans' circles.
        example::DetectedSphereBundle detected;
        std::unique_ptr<Ux::Ambula::Bundler> detectedWhole;
        std::unique_ptr<Ux::Ambula::ChunkBasedBundler<Ux::Ambula::Bundler>> detectedChunked;
        double detectedWholeTime = 0.0, detectedChunkedTime = 0.0;
        if (args.scanAnalysis) {
            detected = example::buildDetectedSphereBundle(recording, config, circles);
            detectedWhole = solveWhole(detected.scenario->problem(), "whole, detected", detectedWholeTime);
            detectedChunked = solveChunked(detected.scenario->problem(), "chunked, detected", detectedChunkedTime);
        }

        LinesStageResult lines;
        if (args.lines == "on")
            lines = runLinesStage(args.scenario, args.seed, *options,
                                  [](const char* label) { return std::make_shared<ProgressBar>(label); });

        const sim::TargetErrors wholeTargets = scenario.targetErrors(whole.getVariables());
        const sim::TargetErrors chunkedTargets = scenario.targetErrors(chunked.getVariables());
        const std::string wholeExtra = std::to_string(whole.getSummary().iterations.size()) + " iterations, " +
                                       fixed(wholeTime, 1) + " s; " + targetText(wholeTargets);
        const std::string chunkedExtra = fixed(chunkedTime, 1) + " s; " + targetText(chunkedTargets);
        std::printf("\n  %-20s %10s %10s %12s %12s\n", "trajectory", "RMS [mm]", "max [mm]", "RMS [deg]", "max [deg]");
        printRow("start", scenario.trajectoryErrors(problem.getVariables()), "");
        printRow("whole solve", scenario.trajectoryErrors(whole.getVariables()), wholeExtra.c_str());
        printRow("chunked solve", scenario.trajectoryErrors(chunked.getVariables()), chunkedExtra.c_str());
        if (args.lines == "on") printRow("line correspondences", lines.adjusted, linesStageText(lines).c_str());
        example::SphereScore sphereScore;
        if (args.scanAnalysis) {
            const std::string sphereText = std::to_string(detected.spheres) + " detected spheres, " +
                                           std::to_string(detected.sphereTerms) + " terms; ";
            printRow("whole, detected", detected.scenario->trajectoryErrors(detectedWhole->getVariables()),
                     (sphereText + std::to_string(detectedWhole->getSummary().iterations.size()) + " iterations, " +
                      fixed(detectedWholeTime, 1) + " s")
                         .c_str());
            printRow("chunked, detected", detected.scenario->trajectoryErrors(detectedChunked->getVariables()),
                     (fixed(detectedChunkedTime, 1) + " s").c_str());

            std::printf("\n  %-16s %-84s %8s\n", "scan analysis", "result against the truth", "time");
            std::printf(
                "  %-16s %-84s %6.1f s\n", "simulate scans",
                (std::to_string(scans->scanCount()) + " scans of " + std::to_string(scans->config().scanner.rows) +
                 " x " + std::to_string(scans->config().scanner.profilesPerScan) +
                 ", walkers and platform parts, reflectance distorted")
                    .c_str(),
                scanSeconds);
            example::printCircles(circles, scans->scanCount());
            sphereScore = example::scoreSpheres(*scans, circles, detectedWhole->getVariables());
            example::printSpheres(sphereScore, detected);
            const example::ChainResult chain = example::runScanAnalysisChain(
                *scans, albedo, detectedWhole->getVariables(), detected.scenario->startTrajectory(),
                scans->scene().surfacesOfKind(sim::SurfaceKind::MovingObject).size() > 0);
            example::printChain(chain);
            const std::string panoramaFile = (args.png.size() > 4 && args.png.substr(args.png.size() - 4) == ".png"
                                                  ? args.png.substr(0, args.png.size() - 4)
                                                  : args.png) +
                                             "_scan.png";
            const std::size_t shown = example::panoramaScan(*scans);
            if (!cv::imwrite(panoramaFile, example::panorama(*scans, shown, chain, circles)))
                throw std::runtime_error("cannot write " + panoramaFile);
            std::printf("  panorama of %s with its masks and arcs written to %s\n",
                        scans->scan(shown).getName().toUtf8().c_str(), panoramaFile.c_str());
        }

        const double recorded = recording.truth().motion().duration();
        example::printStageHeader();
        example::printStageRow("2D", example::stageErrors(recording, stage.twoD, true), false, stage.twoDSeconds,
                               recorded);
        example::printStageRow("3D", example::stageErrors(recording, stage.threeD, false), true, stage.threeDSeconds,
                               recorded);
        example::printStageRow("bundle-adjusted", example::stageErrors(recording, whole.getVariables()), true,
                               wholeTime, recorded);

        const std::string title =
            "bundle adjustment: " + args.scenario + ", " + args.size + ", seed " + std::to_string(args.seed);
        // From the SLAM start, the start line is the 3D trajectory itself.
        const bool slamStart = args.start == "slam";
        std::vector<DrawnNodes> stages = {{"2D trajectory", &stage.twoD, cv::Scalar(180, 60, 170)}};
        if (!slamStart) stages.push_back({"3D trajectory", &stage.threeD, cv::Scalar(130, 130, 0)});
        writePicture(args.png, title, scenario,
                     {{"adjusted, whole", &whole.getVariables(), cv::Scalar(200, 90, 20)},
                      {"adjusted, chunked", &chunked.getVariables(), cv::Scalar(0, 150, 230)}},
                     stages, slamStart ? "start (3D trajectory)" : "start (drifting truth)", lines.subTargets,
                     sphereScore.centres);
        std::printf("\n  top view and errors along the run written to %s\n", args.png.c_str());
        AmbulaOptions::install(nullptr);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "ambula_example: %s\n", e.what());
        return 1;
    }
}
