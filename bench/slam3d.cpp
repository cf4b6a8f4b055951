// The 3D engine on the corridor run: real-time factor (recorded seconds per second of wall
// time) of feeding the data converter's packages, by the size of the local map
// (numRangeData messages). Packages are built before the timing.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "ambula/trajectory/ROSDataConverter.h"
#include "data/TimeConversion.h"
#include "engine/SlamService.h"
#include "mapping/Mapper.h"
#include "mapping/testing/ScopedService.h"
#include "sim/Presets.h"
#include "sim/Recording.h"

namespace {

using Ux::Ambula::ROSDataConverter;

// The type number is part of the id, so the numbers given to addTrajectory and to the add calls in
// BM_Slam3DCorridor must agree.
mapping::SensorId sensor(int type, const std::string& name) { return mapping::SensorId(mapping::Sensor{type, name}); }

// Input shared by the three registered map sizes, built once. The recording is kept with the
// packages because the benchmark still reads its scanner configuration.
struct Corridor {
    std::unique_ptr<sim::Recording> recording;
    std::vector<SensorData> packages;
    double seconds = 0.0;
};

const Corridor& corridor() {
    static const Corridor c = [] {
        Corridor out;
        out.recording = std::make_unique<sim::Recording>(sim::corridorLoopSimulation());
        const sim::Recording& r = *out.recording;
        std::vector<TrajectoryNode> nodes = r.truth().trajectoryData().nodes;
        // Flattens each true pose to x, y and heading; height and tilt are dropped. The heading
        // comes from the first column of the planar rotation (cosine, sine): (0, 1) gives atan2(1,
        // 0), a quarter turn.
        for (TrajectoryNode& n : nodes) {
            const auto planar = n.pose.toPose2D();
            n.pose =
                TrafoT<double>(Eigen::Vector3d(planar.matrix()(0, 2), planar.matrix()(1, 2), 0.0),
                               Eigen::Quaterniond(Eigen::AngleAxisd(
                                   std::atan2(planar.matrix()(1, 0), planar.matrix()(0, 0)), Eigen::Vector3d::UnitZ())),
                               true);
        }
        // Static because its address is handed to the converter; it then outlives this lambda,
        // whatever the packages keep of it.
        static const Trajectory planar(nodes);
        long long previousEnd = TimeWindow::OPEN_START;
        for (std::size_t k = 0; k < r.scanCount(); ++k) {
            const ROSDataConverter converter(&r.scan(k), *r.sensorData(), 1);
            std::vector<TimeWindow> windows = converter.createMappingPackages(0.17453292519943295);
            // Stretches the first window of a later scan back to the end of the previous scan's
            // last one, so sensor data recorded between the scans falls into a package. A scan
            // without windows leaves previousEnd alone, and the next scan then bridges the longer
            // gap.
            if (k > 0 && !windows.empty()) windows.front().start = previousEnd;
            if (!windows.empty()) previousEnd = windows.back().end;
            for (const TimeWindow& w : windows)
                out.packages.push_back(
                    converter.createROSDataForMappingPackage(w, r.truth().nominalScannerTrafo(), &planar, true, true));
        }
        out.seconds = TimeConversion::convertToSeconds(r.truth().endTime() - r.truth().startTime());
        return out;
    }();
    return c;
}

void BM_Slam3DCorridor(benchmark::State& state) {
    const Corridor& c = corridor();
    // Bound before the first Mapper call and held until the function returns, so it covers reading
    // the options and every run.
    const mapping::testing::ScopedService bound(mapping::engine::slamService());
    nlohmann::json document = nlohmann::json::parse(mapping::Mapper::getOptions("3D"));
    // A reference into the document: the edits below must reach document.dump(), which a copy
    // would not.
    auto& s = document["TrajectoryBuilder"]["slowRotationTrajectoryBuilder3dOptions"];
    // Ten times the angle between neighbouring profiles of a full turn. With 250 profiles it is
    // 62.83 / 250, about 0.251, and the voxel filter gets a third of that, about 0.084.
    const double h = 10.0 * 2.0 * M_PI / c.recording->config().scanner.profilesPerScan;
    s["submapsOptions"]["highResolution"] = h;
    s["voxelFilterResolution"] = h / 3.0;
    s["submapsOptions"]["numRangeData"] = static_cast<int>(state.range(0));
    const std::string options = document.dump();
    for (auto _ : state) {
        // A new mapper per iteration, so each run starts without the submaps and nodes of the
        // last.
        mapping::Mapper mapper(options, nullptr);
        mapping::TrajectoryBuilder builder = mapper.addTrajectory(
            {sensor(1, "imu"), sensor(0, ROSDataConverter::quiboName), sensor(8, ROSDataConverter::hokuyoName),
             sensor(6, ROSDataConverter::virtual2DSensor), sensor(7, ROSDataConverter::virtualScanningStatusSensor)},
            nullptr);
        for (const SensorData& package : c.packages) {
            const auto timed = package.createTimedData();
            for (const auto& [time, data] : *timed) {
                // Data of one time goes in with the scanner's points last, after the IMU, pose,
                // status and line-LIDAR records that belong to it.
                for (const auto& [name, r] : data.imu) builder.addImuData(sensor(1, name), *r);
                for (const auto& [name, r] : data.absolutePose2D) builder.addAbsolutePose2DData(sensor(6, name), *r);
                for (const auto& [name, r] : data.scanningStatus) builder.addScanningStatusData(sensor(7, name), *r);
                for (const auto& [name, r] : data.rangefinder2D) builder.add2DRangefinderData(sensor(8, name), *r);
                for (const auto& [name, r] : data.rangefinder)
                    builder.addRangefinderData(sensor(0, name), r->UnknownPointsRemoved());
            }
        }
        // Finishing the trajectory and the final optimization are inside the timed loop, so the
        // real-time factor includes them.
        mapper.FinishTrajectory(builder);
        mapper.RunFinalOptimization();
    }
    state.counters["realtime"] =
        benchmark::Counter(c.seconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    // Seconds per scanner message.
    state.counters["per_message"] =
        benchmark::Counter(static_cast<double>(c.packages.size()) * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Slam3DCorridor)->Arg(9)->Arg(27)->Arg(54)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
