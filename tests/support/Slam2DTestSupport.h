#pragma once
// Runs of the 2D SLAM engine on the synthetic rig, and their scores against the truth.

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Dense>
#include <Eigen/Geometry>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "data/SensorData.h"
#include "data/TimeConversion.h"
#include "engine/SlamService.h"
#include "mapping/Mapper.h"
#include "mapping/testing/ScopedService.h"
#include "sim/GroundTruth.h"
#include "sim/Presets.h"
#include "sim/SimulationConfig.h"

namespace ambula_test {

// A run's configuration with a light line LIDAR (20 Hz, 541 beams) and no scans.
inline sim::SimulationConfig light2D(sim::SimulationConfig config) {
    config.lineLidar.rate = 20.0;
    config.lineLidar.beams = 541;
    config.scanner.maxScans = 0;
    config.scanner.profilesPerScan = 20;
    config.scanner.rows = 10;
    return config;
}

// The corridor loop with a light line LIDAR and no scans.
inline sim::SimulationConfig corridor2D() { return light2D(sim::corridorLoopSimulation()); }

// The 2D option document of the engine, with members replaced ("a/b/c" -> value).
inline std::string options2D(const std::vector<std::pair<std::string, nlohmann::json>>& changes = {}) {
    nlohmann::json document = nlohmann::json::parse(mapping::engine::slamService()->defaultOptions("2D"));
    for (const auto& [path, value] : changes) document[nlohmann::json::json_pointer("/" + path)] = value;
    return document.dump();
}

struct EngineRun {
    std::vector<mapping::TrajectoryNode> nodes;
    std::vector<mapping::RangefinderData> optimised;  // the sweeps of "scan", optimised
    std::string state;
    int callbacks = 0;
};

// Feeds every record in time order (absolute poses, IMU, status, range data) into a fresh
// mapper of the engine, finishes, optimises and reads the trajectory back.
inline EngineRun runEngine2D(const SensorData& data, const std::string& options, bool optimiseSweeps = false) {
    const mapping::testing::ScopedService bound(mapping::engine::slamService());
    mapping::Mapper mapper(options, nullptr);
    std::set<mapping::SensorId> sensors;
    for (const auto& [name, records] : data.imuSensors) sensors.insert(mapping::SensorId({1, name}));
    for (const auto& [name, records] : data.rangefinderSensors) sensors.insert(mapping::SensorId({0, name}));
    for (const auto& [name, records] : data.scanningStatusSensors) sensors.insert(mapping::SensorId({7, name}));
    for (const auto& [name, records] : data.absolutePose2DSensors) sensors.insert(mapping::SensorId({6, name}));
    EngineRun run;
    mapping::TrajectoryBuilder builder =
        mapper.addTrajectory(sensors, [&run](int, double, mapping::Rigid3<double>, auto, auto) { ++run.callbacks; });
    const auto timed = data.createTimedData();
    for (const auto& [time, entry] : *timed) {
        for (const auto& [name, r] : entry.absolutePose2D)
            builder.addAbsolutePose2DData(mapping::SensorId({6, name}), *r);
        for (const auto& [name, r] : entry.imu) builder.addImuData(mapping::SensorId({1, name}), *r);
        for (const auto& [name, r] : entry.scanningStatus)
            builder.addScanningStatusData(mapping::SensorId({7, name}), *r);
        for (const auto& [name, r] : entry.rangefinder)
            builder.addRangefinderData(mapping::SensorId({0, name}), r->UnknownPointsRemoved());
    }
    mapper.FinishTrajectory(builder);
    mapper.RunFinalOptimization();
    std::ostringstream state;
    mapper.SerializeState(&state);
    run.state = state.str();
    const mapping::Trajectory trajectory = mapper.getTrajectory(builder.getTrajectoryID());
    run.nodes.assign(trajectory.begin(), trajectory.end());
    if (optimiseSweeps) {
        std::vector<mapping::RangefinderData> sweeps;
        for (const auto& [time, r] : data.rangefinderSensors.at("scan")) sweeps.push_back(*r);
        run.optimised = mapper.optimizeRangeFinderData(builder.getTrajectoryID(), sweeps);
    }
    return run;
}

inline double yawOf(const Eigen::Quaterniond& q) {
    const Eigen::Vector3d x = q * Eigen::Vector3d::UnitX();
    return std::atan2(x.y(), x.x());
}

struct PlanarScore {
    double positionRms = 0.0, positionMax = 0.0, yawRms = 0.0;  // metres, radians
    std::size_t count = 0;
    Eigen::MatrixXd alignment = Eigen::MatrixXd::Identity(3, 3);  // estimate (x, y) -> world (x, y)
    std::vector<double> errors;                                   // per scored node
};

// The nodes (those `keep` accepts) against the true platform pose at their times, after the
// best planar rigid alignment (no scale) of their positions.
inline PlanarScore scorePlanar(const std::vector<mapping::TrajectoryNode>& nodes, const sim::GroundTruth& truth,
                               const std::function<bool(const mapping::TrajectoryNode&)>& keep = nullptr) {
    std::vector<const mapping::TrajectoryNode*> used;
    for (const auto& n : nodes)
        if (!keep || keep(n)) used.push_back(&n);
    PlanarScore score;
    score.count = used.size();
    if (used.size() < 3) return score;
    Eigen::MatrixXd estimate(2, used.size()), world(2, used.size());
    std::vector<double> trueYaw(used.size()), estimatedYaw(used.size());
    for (std::size_t i = 0; i < used.size(); ++i) {
        const auto& n = *used[i];
        const TrafoT<double> t = truth.pose(TimeConversion::convertToIntegerTime(n.time.get()));
        estimate.col(static_cast<Eigen::Index>(i)) << n.pose.translation.x, n.pose.translation.y;
        world.col(static_cast<Eigen::Index>(i)) << t.translation.x(), t.translation.y();
        trueYaw[i] = yawOf(t.rotation);
        estimatedYaw[i] =
            yawOf(Eigen::Quaterniond(n.pose.rotation.w, n.pose.rotation.x, n.pose.rotation.y, n.pose.rotation.z));
    }
    score.alignment = Eigen::umeyama(estimate, world, false);
    const double turn = std::atan2(score.alignment(1, 0), score.alignment(0, 0));
    double positions = 0.0, yaws = 0.0;
    for (std::size_t i = 0; i < used.size(); ++i) {
        const Eigen::Vector2d aligned =
            score.alignment.topLeftCorner(2, 2) * estimate.col(static_cast<Eigen::Index>(i)) +
            score.alignment.topRightCorner(2, 1);
        const double e = (aligned - world.col(static_cast<Eigen::Index>(i))).norm();
        score.errors.push_back(e);
        positions += e * e;
        score.positionMax = std::max(score.positionMax, e);
        const double y = std::remainder(estimatedYaw[i] + turn - trueYaw[i], 6.283185307179586);
        yaws += y * y;
    }
    score.positionRms = std::sqrt(positions / static_cast<double>(used.size()));
    score.yawRms = std::sqrt(yaws / static_cast<double>(used.size()));
    return score;
}

}  // namespace ambula_test
