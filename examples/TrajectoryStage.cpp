/*
 * Runs a recording through the 2D and then the 3D trajectory calculation, times both, and measures
 * how far the resulting nodes lie from the recording's truth. The 2D nodes feed the 3D run, and
 * the 3D nodes become the start trajectory that is handed back. For the errors, node lists and
 * bundler variables are first brought to one common list of integer times and poses; a turn about
 * z and a shift are fitted to that list, and the remaining differences are scored. The engine
 * plug-in is held only while the trajectories are computed, not during scoring or printing.
 */
#include "TrajectoryStage.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>

#include <Eigen/Geometry>

#include "ambula/trajectory/TrajectoryCalculator2D.h"
#include "ambula/trajectory/TrajectoryCalculator3D.h"
#include "data/TimeConversion.h"
#include "mapping/MapperService.h"
#include "win/Loader.h"

namespace example {

namespace {

// Radians in one degree, about 0.01745; the angle scores are divided by it to come out in degrees.
constexpr double kDegree = M_PI / 180.0;

// The SLAM engine as the library's start-up binds it: its plug-in loaded through the module
// loader (the built plug-in by its full path when it is there, else the plug-in's file name
// through the system's library search), the mapping wrapper bound to the plug-in's service
// entry; unbound and freed again at the end of the scope.
class EnginePlugin {
public:
    EnginePlugin() {
        const std::filesystem::path built(AMBULA_SLAM_PLUGIN_FILE);
        const std::wstring name = std::filesystem::exists(built) ? built.wstring() : built.filename().wstring();
        module_ = LoadLibraryW(name.c_str());
        if (module_ == nullptr) throw std::runtime_error("cannot load the SLAM engine plug-in " + built.string());
        const FARPROC entry = GetProcAddress(module_, mapping::engine::SERVICE_ENTRY_NAME);
        if (entry == nullptr || !mapping::engine::bindService(reinterpret_cast<mapping::engine::ServiceEntry>(entry))) {
            // A destructor does not run for an object whose constructor throws, so the module has
            // to be freed here.
            FreeLibrary(module_);
            throw std::runtime_error("the SLAM engine plug-in offers no usable service");
        }
    }
    ~EnginePlugin() {
        // The bound entry points into the module's code, so it is unbound before the module is
        // freed.
        mapping::engine::unbindService();
        FreeLibrary(module_);
    }
    // A copy would unbind the service and free the same module a second time.
    EnginePlugin(const EnginePlugin&) = delete;
    EnginePlugin& operator=(const EnginePlugin&) = delete;

private:
    HMODULE module_ = nullptr;
};

double since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The form both kinds of estimate are brought to; the integer time is what the truth is looked up
// by.
struct Pose {
    long long time;
    TrafoT<double> pose;
};

// Takes the heading from the turned x axis, so a roll about that axis does not change it. The
// result is in radians between -pi and pi.
double yawOf(const Eigen::Quaterniond& q) {
    const Eigen::Vector3d x = q * Eigen::Vector3d::UnitX();
    return std::atan2(x.y(), x.x());
}

// The turn about z and the translation (closed form on the horizontal, the mean in z) that
// carry the estimated positions onto the true ones.
Alignment fit(const sim::Recording& recording, const std::vector<Pose>& poses) {
    Alignment a;
    // Without poses there is no mean to take, and the identity turn with a zero shift is returned.
    if (poses.empty()) return a;
    std::vector<Eigen::Vector3d> truth;
    Eigen::Vector3d me = Eigen::Vector3d::Zero(), mt = Eigen::Vector3d::Zero();
    for (const Pose& p : poses) {
        truth.push_back(recording.truth().pose(p.time).translation);
        me += p.pose.translation;
        mt += truth.back();
    }
    me /= static_cast<double>(poses.size());
    mt /= static_cast<double>(poses.size());
    double sxx = 0.0, sxy = 0.0;
    for (std::size_t k = 0; k < poses.size(); ++k) {
        // Taking both positions relative to their means removes the shift, so the turn can be
        // found on its own.
        const Eigen::Vector2d u = (poses[k].pose.translation - me).head<2>(), v = (truth[k] - mt).head<2>();
        sxx += u.dot(v);
        sxy += u.x() * v.y() - u.y() * v.x();
    }
    // The sums act as cosine and sine of the turn: u = (1, 0) and v = (0, 1) give sxx = 0 and sxy
    // = 1, hence 90 degrees. A single pose gives atan2(0, 0) = 0, so no turn.
    a.turn = Eigen::Quaterniond(Eigen::AngleAxisd(std::atan2(sxy, sxx), Eigen::Vector3d::UnitZ()));
    // Alignment turns first and shifts afterwards, so the shift is measured from the turned mean.
    a.shift = mt - a.turn * me;
    return a;
}

std::vector<Pose> posesOf(const std::vector<TrajectoryNode>& nodes) {
    std::vector<Pose> poses;
    for (const TrajectoryNode& n : nodes) poses.push_back({TimeConversion::convertToIntegerTime(n.time), n.pose});
    return poses;
}

std::vector<Pose> posesOf(const Ux::Ambula::BundlerVariables& variables) {
    std::vector<Pose> poses;
    for (const auto& [time, pose] : variables.nodes) poses.push_back({time, pose});
    return poses;
}

// Fits the turn about z and the translation that carry the estimated positions onto the true
// ones, then scores.
StageErrors score(const sim::Recording& recording, const std::vector<Pose>& poses, bool planar) {
    StageErrors e;
    e.nodes = poses.size();
    // An empty list leaves the errors at zero; the node count of 0 tells this apart from a perfect
    // fit.
    if (poses.empty()) return e;
    std::vector<TrafoT<double>> truth;
    for (const Pose& p : poses) truth.push_back(recording.truth().pose(p.time));
    const Alignment a = fit(recording, poses);
    const Eigen::Quaterniond& turn = a.turn;
    const double n = static_cast<double>(poses.size());
    double position = 0.0, yaw = 0.0, roll = 0.0, pitch = 0.0;
    for (std::size_t k = 0; k < poses.size(); ++k) {
        Eigen::Vector3d d = a(poses[k].pose.translation) - truth[k].translation;
        // A planar estimate is not judged by its height, neither in the RMS nor in the maximum.
        if (planar) d.z() = 0.0;
        position += d.squaredNorm();
        e.positionMax = std::max(e.positionMax, d.norm());
        const Eigen::Quaterniond estimated = turn * poses[k].pose.rotation;
        // The remainder wraps the difference to the short way round: 179 against -179 degrees
        // gives -2, not 358.
        const double dy = std::remainder(yawOf(estimated) - yawOf(truth[k].rotation), 2.0 * M_PI);
        yaw += dy * dy;
        // The rotation left over, seen in the true body frame, so that its x and y parts are roll
        // and pitch about the rig's own axes.
        const Eigen::Quaterniond q = truth[k].rotation.conjugate() * estimated;
        // The vector part is the axis times the sine of half the angle, so twice it is close to
        // the angle for small errors: 2 degrees gives 0.034905 instead of 0.034907 rad. q and -q
        // are the same rotation; the sign picks the one with the smaller angle.
        const Eigen::Vector3d v = 2.0 * q.vec() * (q.w() < 0 ? -1.0 : 1.0);
        roll += v.x() * v.x();
        pitch += v.y() * v.y();
    }
    e.positionRms = std::sqrt(position / n);
    e.yawRms = std::sqrt(yaw / n) / kDegree;
    e.rollRms = std::sqrt(roll / n) / kDegree;
    e.pitchRms = std::sqrt(pitch / n) / kDegree;
    return e;
}

}  // namespace

TrajectoryStage computeTrajectories(const sim::Recording& recording, const ProgressFactory& progress) {
    // Declared first and so destroyed after the other locals, which keeps the engine bound through
    // both calculations.
    const EnginePlugin engine;
    TrajectoryStage stage;
    auto t0 = std::chrono::steady_clock::now();
    stage.twoD = Ux::Ambula::calculate2DTrajectory(recording.sensorData(), Ux::Ambula::getOptions2D(), nullptr, nullptr,
                                                   progress("2D trajectory"), nullptr);
    stage.twoDSeconds = since(t0);

    // The 3D engine gets the 2D nodes and the nominal mounting of the sensors.
    TrajectoryData twoD;
    twoD.nodes = stage.twoD;
    twoD.deviceTrafos[Device::Hokuyo] = TrafoT<double>();
    twoD.deviceTrafos[Device::Quibo] = recording.truth().nominalScannerTrafo();
    const std::vector<const IMobileScanData*> scans = recording.scanPointers();
    // The clock starts anew after the 3D input is put together, so that copying the nodes is not
    // counted.
    t0 = std::chrono::steady_clock::now();
    stage.threeD = Ux::Ambula::calculate3DTrajectory(scans, twoD, Ux::Ambula::getOptions3D(scans), nullptr,
                                                     *recording.sensorData(), progress("3D trajectory"), nullptr);
    stage.threeDSeconds = since(t0);

    stage.start = recording.truth().nominalTrajectoryData();
    // Set after the assignment above, which would otherwise overwrite the nodes.
    stage.start.nodes = stage.threeD;
    return stage;
}

StageErrors stageErrors(const sim::Recording& recording, const std::vector<TrajectoryNode>& nodes, bool planar) {
    return score(recording, posesOf(nodes), planar);
}

// Bundler variables are scored as a full 3D estimate, with height errors included.
StageErrors stageErrors(const sim::Recording& recording, const Ux::Ambula::BundlerVariables& variables) {
    return score(recording, posesOf(variables), false);
}

Alignment alignmentToTruth(const sim::Recording& recording, const std::vector<TrajectoryNode>& nodes) {
    return fit(recording, posesOf(nodes));
}

Alignment alignmentToTruth(const sim::Recording& recording, const Ux::Ambula::BundlerVariables& variables) {
    return fit(recording, posesOf(variables));
}

void printStageHeader() {
    std::printf("\n  %-16s %10s %10s %10s %10s %10s %7s %9s %9s\n", "stage", "RMS [mm]", "max [mm]", "yaw [deg]",
                "roll [deg]", "pitch[deg]", "nodes", "wall [s]", "realtime");
}

// Without tilt the roll and pitch columns show a dash, so that a planar stage does not seem to
// have scored them. Positions go from metres to millimetres. The last column is recorded time over
// wall time, 600 s computed in 120 s giving 5.0, and it is 0.0 when no wall time was measured.
void printStageRow(const char* name, const StageErrors& e, bool tilt, double wallSeconds, double recordedSeconds) {
    char roll[16] = "-", pitch[16] = "-";
    if (tilt) {
        std::snprintf(roll, sizeof roll, "%.3f", e.rollRms);
        std::snprintf(pitch, sizeof pitch, "%.3f", e.pitchRms);
    }
    std::printf("  %-16s %10.1f %10.1f %10.3f %10s %10s %7zu %9.1f %9.1f\n", name, 1000 * e.positionRms,
                1000 * e.positionMax, e.yawRms, roll, pitch, e.nodes, wallSeconds,
                wallSeconds > 0 ? recordedSeconds / wallSeconds : 0.0);
}

}  // namespace example
