// calculate3DTrajectory on the corridor run: real-time factor (recorded seconds per second
// of wall time), scans, sensor data and the 2D trajectory prepared before the timing.
#include <benchmark/benchmark.h>

#include <memory>

#include "ambula/trajectory/TrajectoryCalculator3D.h"
#include "data/TimeConversion.h"
#include "engine/SlamService.h"
#include "mapping/testing/ScopedService.h"
#include "sim/Presets.h"
#include "sim/Recording.h"

namespace {

void BM_Calculate3DTrajectory(benchmark::State& state) {
    // Static, because the benchmark library may call this function several times while it settles
    // the iteration count; the simulation then runs only once.
    static const sim::Recording recording(sim::corridorLoopSimulation());
    const mapping::testing::ScopedService bound(mapping::engine::slamService());
    TrajectoryData twoD;
    // Stands in for the 2D stage: the true poses reduced to x, y and heading, with zero height and
    // zero matrices. The 3D time is therefore measured from an ideal 2D input, free of 2D SLAM
    // errors.
    for (const TrajectoryNode& n : recording.truth().trajectoryData().nodes) {
        const auto planar = n.pose.toPose2D();
        const TrafoT<double> pose(
            Eigen::Vector3d(planar.matrix()(0, 2), planar.matrix()(1, 2), 0.0),
            Eigen::Quaterniond(
                Eigen::AngleAxisd(std::atan2(planar.matrix()(1, 0), planar.matrix()(0, 0)), Eigen::Vector3d::UnitZ())),
            true);
        twoD.nodes.emplace_back(n.time, pose, TrajectoryNode::Type::Regular, Eigen::Matrix3d::Zero(),
                                Eigen::Matrix3d::Zero(), true);
    }
    // The nodes carry no device offset themselves; the line LIDAR gets the default transform and
    // the scanner its nominal one from the truth.
    twoD.deviceTrafos[Device::Hokuyo] = TrafoT<double>();
    twoD.deviceTrafos[Device::Quibo] = recording.truth().nominalScannerTrafo();
    // These pointers refer to the recording's scans, so the recording has to outlive them.
    const std::vector<const IMobileScanData*> scans = recording.scanPointers();
    const std::string options = Ux::Ambula::getOptions3D(scans);
    for (auto _ : state) {
        const auto nodes =
            Ux::Ambula::calculate3DTrajectory(scans, twoD, options, nullptr, *recording.sensorData(), nullptr, nullptr);
        benchmark::DoNotOptimize(nodes.size());
    }
    // Recorded span times iterations, divided by wall time since UseRealTime is set.
    const double seconds =
        TimeConversion::convertToSeconds(recording.truth().endTime() - recording.truth().startTime());
    state.counters["realtime"] =
        benchmark::Counter(seconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Calculate3DTrajectory)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
