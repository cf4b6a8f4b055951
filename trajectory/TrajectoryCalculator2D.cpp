/*
 * Computes a 2D trajectory by running recorded sensor data through the mapping library's
 * Cartographer mapper. getOptions2D prepares the mapper's option text, which the caller hands to
 * calculate2DTrajectory. That function registers the sensors, feeds the records in time order,
 * finishes and optimises the trajectory and converts its nodes to this program's type. Optionally
 * it runs a second time on range data corrected with the first result, and the nodes of that
 * second run are returned instead. Global options steer the stop time, the second pass and the
 * dropping of nodes.
 */
#include "ambula/trajectory/TrajectoryCalculator2D.h"

#include <algorithm>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include <json/json.h>
#include <nlohmann/json.hpp>

#include "ambula/foundation/Exceptions.h"
#include "ambula/foundation/InternalError.h"
#include "ambula/foundation/JsonToString.h"
#include "data/AmbulaOptions.h"
#include "data/AmbulaOptionsJsonMerger.h"
#include "data/TimeConversion.h"
#include "kv/Directory.h"
#include "kv/File.h"
#include "mapping/Mapper.h"

namespace Ux::Ambula {

namespace {

constexpr const char* kCalculateName = "calculate2DTrajectory";
// Upper limit for the lengths of the first two columns of a node's firstVectors, applied only with
// the option Ignore2DTrackingLossNodes.
constexpr double kTrackingLossLimit = 0.4;

using Path = std::vector<std::string>;

Path tb(std::initializer_list<std::string> rest) {
    // The prefix shared by the trajectory builder's options; rest names the path below it.
    Path p{"TrajectoryBuilder", "trajectoryBuilder2dOptions"};
    p.insert(p.end(), rest);
    return p;
}

std::string compact(const nlohmann::json& document) {
    // An indent of -1 puts the whole document on one line, and the strict handler throws on
    // invalid UTF-8 instead of replacing it.
    return document.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
}

bool readBool(const char* key, bool defaultValue) {
    return AmbulaOptions::getOption<bool>(Kv_1_1::String(key), defaultValue);
}

// v' = v + w t + q x t with t = 2 (q x v): v turned by the unit quaternion (q, w).
Eigen::Vector3d rotated(const Eigen::Quaterniond& rotation, const Eigen::Vector3d& v) {
    // Holds for unit quaternions only. A quarter turn about z has q = (0, 0, 0.7071) and w =
    // 0.7071; for v = (1, 0, 0) t is (0, 1.4142, 0), and the sum gives (0, 1, 0).
    const Eigen::Vector3d q = rotation.vec();
    const Eigen::Vector3d t = 2.0 * q.cross(v);
    return v + rotation.w() * t + q.cross(t);
}

mapping::SensorId sensorId(int type, const std::string& name) { return mapping::SensorId(mapping::Sensor{type, name}); }

// Every sensor the run feeds, under the type of its kind.
std::set<mapping::SensorId> sensorIds(const SensorData& data) {
    // feed builds its ids from the same types and names. A kind of sensor added there has to be
    // added here as well, or its records arrive under an id that was not registered.
    std::set<mapping::SensorId> ids;
    for (const auto& entry : data.absolutePose2DSensors)
        ids.insert(sensorId(mapping::Sensor::AbsolutePose2D, entry.first));
    for (const auto& entry : data.imuSensors) ids.insert(sensorId(mapping::Sensor::Imu, entry.first));
    for (const auto& entry : data.rangefinderSensors) ids.insert(sensorId(mapping::Sensor::Rangefinder, entry.first));
    for (const auto& entry : data.scanningStatusSensors)
        ids.insert(sensorId(mapping::Sensor::ScanningStatus, entry.first));
    return ids;
}

// The null test must come first, since the others dereference data. Absolute poses are optional
// and therefore not checked.
void requireInput(const std::shared_ptr<const SensorData>& data) {
    if (!data) AMBULA_THROW_AS(kCalculateName, Kv_1_1::String("No sensor data given."));
    if (data->imuSensors.empty())
        AMBULA_THROW_AS(kCalculateName, Kv_1_1::String("The sensor data hold no IMU sensor."));
    if (data->rangefinderSensors.empty())
        AMBULA_THROW_AS(kCalculateName, Kv_1_1::String("The sensor data hold no range finder sensor."));
    if (data->scanningStatusSensors.empty())
        AMBULA_THROW_AS(kCalculateName, Kv_1_1::String("The sensor data hold no scanning status sensor."));
}

// Feeds the entries in time order until the stop time ends the feeding.
void feed(mapping::TrajectoryBuilder& builder, const std::map<long long, SensorData::TimedData>& entries,
          long long stopTime, const std::shared_ptr<IProgress>& share, const std::shared_ptr<Ux::ICancelInfo>& cancel) {
    // Progress per entry in percent: 200 entries give 0.5 each. The empty case avoids a division
    // by zero.
    const double step = entries.empty() ? 0.0 : 100.0 / static_cast<double>(entries.size());
    for (const auto& [time, entry] : entries) {
        // Within one time stamp poses, IMU data and scanning status go in before the range data,
        // so the builder already has them when the scan arrives.
        for (const auto& [name, record] : entry.absolutePose2D)
            builder.addAbsolutePose2DData(sensorId(mapping::Sensor::AbsolutePose2D, name), *record);
        for (const auto& [name, record] : entry.imu) builder.addImuData(sensorId(mapping::Sensor::Imu, name), *record);
        for (const auto& [name, record] : entry.scanningStatus)
            builder.addScanningStatusData(sensorId(mapping::Sensor::ScanningStatus, name), *record);
        for (const auto& [name, record] : entry.rangefinder) {
            builder.addRangefinderData(sensorId(mapping::Sensor::Rangefinder, name), record->UnknownPointsRemoved());
            // Tested after the record has been added, so the first scan later than the stop time
            // is still fed. A stop time of 0 means no limit.
            if (stopTime != 0 && stopTime < TimeConversion::convertToIntegerTime(record->getTimeStamp().get())) return;
        }
        if (share) share->addProgress(step);
        // Checked once per entry, after all its records are in.
        if (cancel && cancel->isCancelled())
            throw CancelException(Kv_1_1::String(kCalculateName), sourceFileName(__FILE__), __LINE__);
    }
}

// The sensor data with every range finder sensor's records replaced by the messages the
// first pass's trajectory moved to their stamps: one engine call per sensor, in name order.
std::shared_ptr<SensorData> optimisedCopy(const SensorData& data, mapping::Mapper& mapper, int trajectoryId) {
    // Copying duplicates the maps, so replacing range records below leaves the caller's data as
    // they were.
    auto copy = std::make_shared<SensorData>(data);
    std::vector<std::string> names;
    for (const auto& entry : data.rangefinderSensors) names.push_back(entry.first);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        std::vector<mapping::RangefinderData> records;
        for (const auto& [time, record] : data.rangefinderSensors.at(name)) records.push_back(*record);
        const std::vector<mapping::RangefinderData> optimised = mapper.optimizeRangeFinderData(trajectoryId, records);
        SensorData::TimeMap<mapping::RangefinderData>& target = copy->rangefinderSensors.at(name);
        // Without clearing, old records whose times do not recur among the optimised messages
        // would remain beside the new ones.
        target.clear();
        // Times serve as keys, so of two messages with the same converted time the later one in
        // the list remains.
        for (const mapping::RangefinderData& message : optimised)
            target[TimeConversion::convertToIntegerTime(message.getTimeStamp().get())] =
                std::make_shared<const mapping::RangefinderData>(message);
    }
    return copy;
}

}  // namespace

Eigen::Vector3d toEigenVector3(const mapping::Vector3<double>& v) { return {v.x, v.y, v.z}; }

Eigen::Matrix3d toEigenMatrix3(const std::array<mapping::Vector3<double>, 3>& vectors) {
    Eigen::Matrix3d m;
    // The vectors become columns, not rows; convertTrajectoryNode2D and the tracking loss test
    // address them by column.
    for (int k = 0; k < 3; ++k) m.col(k) = toEigenVector3(vectors[static_cast<std::size_t>(k)]);
    return m;
}

TrajectoryNode convertTrajectoryNode2D(const mapping::TrajectoryNode& node) {
    const auto& q = node.pose.rotation;
    // Eigen's constructor takes the scalar part w first.
    const TrafoT<double> pose(toEigenVector3(node.pose.translation), Eigen::Quaterniond(q.w, q.x, q.y, q.z), true);
    Eigen::Matrix3d first = toEigenMatrix3(node.firstVectors), second = toEigenMatrix3(node.secondVectors);
    // The vectors are turned with the pose but not shifted by its translation. A turn by a unit
    // quaternion keeps their lengths, so the later tracking loss test is not affected by it.
    for (int k = 0; k < 3; ++k) {
        first.col(k) = rotated(pose.rotation, first.col(k));
        second.col(k) = rotated(pose.rotation, second.col(k));
    }
    return TrajectoryNode(node.time.get(), pose, TrajectoryNode::Type::Regular, first, second, true);
}

long long getStopTimeTrajectory() {
    const Kv_1_1::String text =
        AmbulaOptions::getOption<Kv_1_1::String>(Kv_1_1::String("Dbg_StopTimeTrajectory"), Kv_1_1::String("0"));
    // The option holds a whole number of 1e-7 s units: 50000000 means 5 s. stoll throws on text
    // that does not start with a number and on values out of range, and it ignores characters
    // after the number.
    const long long units = std::stoll(text.toUtf8(), nullptr, 10);
    return TimeConversion::convertToIntegerTime(static_cast<double>(units) * 1e-7);
}

std::string getOptions2D() {
    constexpr const char* kFunction = "Ux::Ambula::getOptions2D";
    if (!mapping::isServiceAvailable()) AMBULA_THROW_AS(kFunction, Kv_1_1::String("No mapping service available."));
    const std::string name = mapping::Mapper::getMapperName().get();
    // The option paths below are written for this one mapper, so another name is refused with the
    // name in the message.
    if (name.size() != 19 || name != "Cartographer-Master") {
        Kv_1_1::String message("Mapper not known: ");
        jsonToString(message, Json::Value(name));
        AMBULA_THROW_AS(kFunction, message);
    }
    // The mapper's own 2D options form the base, and the assignments below override single entries
    // by path.
    AmbulaOptionsJsonMerger merger(Kv_1_1::String("D2"), nlohmann::json::parse(mapping::Mapper::getOptions("2D")));
    merger[tb({"submapsOptions", "gridOptions2d", "resolution"})] = 0.05;
    merger[tb({"ceresScanMatcherOptions", "ceresSolverOptions", "maxNumIterations"})] = 12;
    merger[tb({"ceresScanMatcherOptions", "translationWeight"})] = 1.0;
    merger[tb({"calculateTrackingHealth"})] = true;
    // The fast setting allows interpolated steps of 0.1 m and 2 degrees, the normal one 0.01 m and
    // 0.1 degrees. Only the fast branch also sets maxDistanceMeters and maxAngleRadians; otherwise
    // they keep their base values.
    if (readBool("Fast2DTrajectory", false)) {
        merger[tb({"motionFilterOptions", "maxDistanceMeters"})] = 0.2;
        merger[tb({"motionFilterOptions", "maxAngleRadians"})] = 0.05235987755982989;
        merger[tb({"motionFilterOptions", "maxInterpolatedDistanceMeters"})] = 0.1;
        merger[tb({"motionFilterOptions", "maxInterpolatedAngleRadians"})] = 0.03490658503988659;
    } else {
        merger[tb({"motionFilterOptions", "maxInterpolatedDistanceMeters"})] = 0.01;
        merger[tb({"motionFilterOptions", "maxInterpolatedAngleRadians"})] = 0.0017453292519943296;
    }
    merger[{"Mapping", "poseGraphOptions", "constraintBuilderOptions", "samplingRatio"}] = 0.4;
    merger[{"Mapping", "poseGraphOptions", "constraintBuilderOptions", "ceresScanMatcherOptions", "ceresSolverOptions",
            "maxNumIterations"}] = 12;
    merger[tb({"adaptiveVoxelFilterOptions", "minNumPoints"})] = 300;
    // hardware_concurrency may return 0 when the number is unknown, so at least one thread is set.
    merger[{"Mapping", "numBackgroundThreads"}] = std::max(1u, std::thread::hardware_concurrency());

    // Has to follow the last override, because this text is both checked and returned.
    const std::string text = compact(merger.get());
    if (!mapping::Mapper::checkOptions(text)) AMBULA_THROW_AS(kFunction, Kv_1_1::String("Invalid options provided."));

    const Kv_1_1::String key("PoseGraphOutputFolder");
    // Writes a copy of the options for inspection when a folder is set. A missing folder or a file
    // that cannot be opened is passed over silently and does not affect the result.
    if (!AmbulaOptions::getOption<Kv_1_1::String>(key, Kv_1_1::String()).compareEquality(Kv_1_1::String())) {
        const auto directory =
            Kv_1_1::Directory::fromString(AmbulaOptions::getOption<Kv_1_1::String>(key, Kv_1_1::String()));
        if (directory && directory->exists()) {
            const auto file = Kv_1_1::File::fromString(directory, Kv_1_1::String("Options2D.json"));
            std::ofstream out(file->getFullPath().toUtf8());
            if (out.good()) out << merger.get();
        }
    }
    return text;
}

std::vector<TrajectoryNode> calculate2DTrajectory(std::shared_ptr<const SensorData> sensorData,
                                                  const std::string& options, const NodeCallback2D* callback,
                                                  std::ostream* stateOut, std::shared_ptr<IProgress> progress,
                                                  std::shared_ptr<Ux::ICancelInfo> cancel) {
    // Starts with the first pass. The overload with secondPass calls itself with true for the
    // second.
    return calculate2DTrajectory(std::move(sensorData), options, callback, stateOut, std::move(progress),
                                 std::move(cancel), false);
}

std::vector<TrajectoryNode> calculate2DTrajectory(std::shared_ptr<const SensorData> sensorData,
                                                  const std::string& options, const NodeCallback2D* callback,
                                                  std::ostream* stateOut, std::shared_ptr<IProgress> progress,
                                                  std::shared_ptr<Ux::ICancelInfo> cancel, bool secondPass) {
    requireInput(sensorData);
    const std::unique_ptr<mapping::Mapper> mapper(new mapping::Mapper(options, nullptr));
    if (!mapper) AMBULA_THROW_AS(kCalculateName, Kv_1_1::String("Cannot create mapper instance."));
    // The pointer may be null or refer to an empty function; in both cases the mapper gets a
    // callback that does nothing.
    const NodeCallback2D nodeCallback =
        callback != nullptr && *callback
            ? *callback
            : NodeCallback2D([](int, double, mapping::Rigid3<double>, std::array<mapping::Vector3<double>, 3>,
                                std::array<mapping::Vector3<double>, 3>) {});
    mapping::TrajectoryBuilder builder = mapper->addTrajectory(sensorIds(*sensorData), nodeCallback);
    const int trajectoryId = builder.getTrajectoryID();

    // Read outside the try block, so an unreadable option value keeps its own exception and is not
    // reported as a Cartographer error.
    const long long stopTime = getStopTimeTrajectory();
    try {
        const auto entries = sensorData->createTimedData();
        // Feeding accounts for 80 percent of the progress of this pass.
        const auto share = std::make_shared<PartialProgress>(progress, 0.8);
        feed(builder, *entries, stopTime, share, cancel);
    } catch (const std::runtime_error&) {
        AMBULA_THROW_AS(kCalculateName, Kv_1_1::String("Cartographer error calculating 2d trajectory."));
    }

    // Set explicitly, because feed returns early at a stop time and then leaves its share
    // incomplete.
    if (progress) progress->setProgress(80.0);
    // The trajectory must be finished before the final optimisation, and both must be done before
    // state, corrected range data or nodes are taken from the mapper.
    mapper->FinishTrajectory(builder);
    mapper->RunFinalOptimization();
    // Only the pass whose nodes are returned leaves its state.
    const bool second = !secondPass && readBool("Optimize2DTrajectory", false);
    if (stateOut != nullptr && !second) mapper->SerializeState(stateOut);

    if (second) {
        const auto share = std::make_shared<PartialProgress>(progress, 0.2);
        const auto optimised = optimisedCopy(*sensorData, *mapper, trajectoryId);
        // Passing true rules out a third pass. The first mapper stays alive until this call
        // returns, so both occupy memory at the same time, and a given callback is handed to both
        // passes.
        return calculate2DTrajectory(optimised, options, callback, stateOut, share, cancel, true);
    }

    const mapping::Trajectory trajectory = mapper->getTrajectory(trajectoryId);
    std::vector<TrajectoryNode> nodes;
    for (auto it = trajectory.begin(); it != trajectory.end(); ++it) {
        TrajectoryNode node = convertTrajectoryNode2D(*it);
        // A first column of (0.3, 0.3, 0) has length 0.424 and drops the node. The third column is
        // not tested. Dropped nodes are missing from the result only; the callback and the saved
        // state are not filtered here.
        if (readBool("Ignore2DTrackingLossNodes", false) && (node.firstVectors.col(0).norm() > kTrackingLossLimit ||
                                                             node.firstVectors.col(1).norm() > kTrackingLossLimit))
            continue;
        nodes.push_back(node);
    }
    if (progress) progress->setProgress(100.0);
    return nodes;
}

}  // namespace Ux::Ambula
