/*
 * Runs 3D mapping for numbered trajectories, each with its own input check, local SLAM and pose
 * graph. Sensor messages pass the input check and go to local SLAM; a scanner message yields a
 * node there, which the graph takes in and the callback reports. Graph and queries share the node
 * list that local SLAM owns, so what an optimisation changes shows in later results. After
 * finishTrajectory a trajectory takes data again only through a restart, which rebuilds whole
 * segments between stops and merges them with the nodes outside. serializeState and restore must
 * walk the payload in the same order.
 */
#include "slam3d/Mapper3D.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <istream>
#include <map>
#include <stdexcept>

#include "InputChecks.h"
#include "OptionTable.h"
#include "mapping/MapperState.h"
#include "slam3d/LocalSlam3D.h"
#include "slam3d/Options3D.h"
#include "slam3d/PoseGraph3D.h"
#include "slam3d/ScanMatcher3D.h"

namespace mapping::engine::slam3d {

namespace {

// Written first in the payload and compared in restore. It has to change whenever the order or
// size of the payload fields changes, or older states would be misread.
constexpr std::uint32_t kPayloadVersion = 1;

// All that belongs to one trajectory. The options are held per trajectory because a restart can
// bring its own, and the struct must stay movable because a restart moves a fresh one over the
// old.
struct Trajectory3D {
    TrajectoryInput input;
    NodeCallback callback;
    Options3D options;
    std::unique_ptr<LocalSlam3D> local;
    std::unique_ptr<PoseGraph3D> graph;
    std::size_t optimizedUpTo = 0;  // nodes whose loop edges were searched
    // A restart: the nodes outside the rebuilt window and the window.
    bool restarting = false;
    TimeWindow rebuilt;
    std::vector<Node3> kept;

    Trajectory3D(std::set<SensorId> sensors, const Options3D& o)
        : input(std::move(sensors)), options(o), local(std::make_unique<LocalSlam3D>(o)),
          graph(std::make_unique<PoseGraph3D>(o)) {}
};

// Keeps only what TrajectoryNode can hold. The surface points and the inserted and stationary
// flags are dropped here, which is why serializeState writes them to the payload itself.
TrajectoryNode toNode(const Node3& n) {
    TrajectoryNode node;
    node.time = Time(n.time);
    node.pose = toRigid3(n.pose);
    node.type = n.type;
    node.firstVectors = n.first;
    node.secondVectors = n.second;
    return node;
}

// Restart segments: from the middle of one stop to the middle of the next; the outer ones
// reach the ends of the trajectory; without stops one segment.
std::vector<TimeWindow> segmentsOf(const std::vector<Node3>& nodes, const std::map<double, bool>& changes) {
    std::vector<TimeWindow> segments;
    if (nodes.empty()) return segments;
    std::vector<double> middles;
    double stopStart = 0.0;
    bool standing = false;
    // With nodes from 0 to 100 s and stops at 20 to 30 s and 60 to 80 s, the middles are 25 and
    // 70, and the segments 0 to 25, 25 to 70 and 70 to 100. Neighbours share their boundary time.
    for (const auto& [time, nowStanding] : changes) {
        // Only a change of state counts: a repeated standing status keeps the first stopStart, and
        // a repeated moving status adds no middle.
        if (nowStanding && !standing) stopStart = time;
        if (!nowStanding && standing) middles.push_back(0.5 * (stopStart + time));
        standing = nowStanding;
    }
    // A stop still open at the end is closed with the last node: standing since 90 s with the last
    // node at 100 s gives the middle 95.
    if (standing) middles.push_back(0.5 * (stopStart + nodes.back().time));
    double start = nodes.front().time;
    for (const double m : middles) {
        // Statuses can lie outside the time span of the nodes. Skipping such middles keeps the
        // segments in ascending order and inside the trajectory, and no cut leaves a segment of
        // zero length.
        if (m <= start || m >= nodes.back().time) continue;
        segments.push_back({Time(start), Time(m)});
        start = m;
    }
    segments.push_back({Time(start), Time(nodes.back().time)});
    return segments;
}

// Appends the text to a file below folder/sub. The subfolder is not created: without it nothing is
// written. The error_code overload makes a failed folder test count as "no folder" instead of
// throwing in the middle of mapping.
void writeText(const std::string& folder, const std::string& sub, const std::string& name, const std::string& text) {
    std::error_code error;
    const std::filesystem::path dir = std::filesystem::path(folder) / sub;
    if (!std::filesystem::is_directory(dir, error)) return;
    std::ofstream out(dir / name, std::ios::app);
    out << text;
}

class Mapper3DEngine : public MapperEngine {
public:
    Mapper3DEngine(std::string text, const nlohmann::json& document)
        : text_(std::move(text)), document_(document), options_(readOptions3D(document)) {}

    std::unique_ptr<ScanMatcherEngine> createScanMatcher() const override {
        return createScanMatcher3D(options_.scanMatcher);
    }

    // Reads two streams side by side: the nodes' times, poses and vectors come from the stored
    // trajectories, their flags and points from the payload. Each payload read must match a write
    // in serializeState, in the same order, since the payload carries no field names.
    void restore(std::istream& in) {
        const MapperState state = readMapperState(in, 3);
        PayloadReader reader(state.payload);
        if (reader.u32() != kPayloadVersion) throw std::runtime_error("The 3D mapper state has an unknown payload.");
        for (const StoredTrajectory& stored : state.trajectories) {
            auto t = std::make_unique<Trajectory3D>(std::set<SensorId>(stored.sensors.begin(), stored.sensors.end()),
                                                    options_);
            // A restored trajectory counts as finished, so open() refuses further data for it
            // while restartTrajectoryBuilding accepts it.
            t->input.finish();
            std::vector<Node3> nodes(stored.nodes.size());
            for (std::size_t i = 0; i < nodes.size(); ++i) {
                const TrajectoryNode& s = stored.nodes[i];
                Node3& n = nodes[i];
                n.time = s.time.get();
                // The stored rotation as written (it was unit when stored): normalising it
                // again could move its last bit, and a restart must keep the nodes outside
                // its window exactly.
                n.pose = {
                    Eigen::Vector3d(s.pose.translation.x, s.pose.translation.y, s.pose.translation.z),
                    Eigen::Quaterniond(s.pose.rotation.w, s.pose.rotation.x, s.pose.rotation.y, s.pose.rotation.z)};
                n.type = s.type;
                n.first = s.firstVectors;
                n.second = s.secondVectors;
                n.inserted = reader.u8() != 0;
                n.stationary = reader.u8() != 0;
                // One point takes 48 bytes: three doubles of position and three of normal, 8 bytes
                // each.
                const std::uint64_t count = reader.count(48);
                n.points.resize(count);
                for (SurfacePoint& p : n.points) {
                    for (int k = 0; k < 3; ++k) p.position[k] = reader.f64();
                    for (int k = 0; k < 3; ++k) p.normal[k] = reader.f64();
                }
            }
            t->local->setNodes(std::move(nodes));
            // One status change takes 9 bytes: the time as a double and one byte for the standing
            // flag.
            const std::uint64_t changes = reader.count(9);
            for (std::uint64_t k = 0; k < changes; ++k) {
                const double time = reader.f64();
                const bool standing = reader.u8() != 0;
                t->local->addStatus(ScanningStatusData(Time(time), standing, false));
            }
            trajectories_[stored.id] = std::move(t);
            // Keeps new ids clear of the restored ones: after restoring the ids 0 and 3, the next
            // trajectory gets 4.
            nextId_ = std::max(nextId_, stored.id + 1);
        }
        // Bytes left over mean that the payload was not laid out as read above, so the values
        // already read cannot be relied on either.
        if (!reader.atEnd()) throw std::runtime_error("The 3D mapper state has trailing bytes.");
    }

    int addTrajectory(const std::set<SensorId>& sensors, NodeCallback callback) override {
        const int id = nextId_++;
        auto t = std::make_unique<Trajectory3D>(sensors, options_);
        t->callback = std::move(callback);
        trajectories_[id] = std::move(t);
        return id;
    }

    // Redoes the part of a finished trajectory around the window. All checks come before the old
    // trajectory is replaced, so a refused restart leaves its nodes as they were. Afterwards the
    // trajectory is open again: the caller feeds the sensor data anew and calls finishTrajectory,
    // which merges old and new nodes.
    int restartTrajectoryBuilding(int trajectoryId, const TimeWindow& window, const std::string& restartOptions,
                                  TimeWindow& rebuiltWindow, NodeCallback callback) override {
        Trajectory3D& t = trajectory(trajectoryId);
        if (!t.input.finished()) throw std::runtime_error("Only a finished trajectory can be restarted.");
        // The negated comparison also refuses a window whose start or end is NaN.
        if (!(window.start.get() < window.end.get())) throw std::runtime_error("The restart window is empty.");
        // The restart options replace the trajectory builder section.
        nlohmann::json document = document_;
        // With exceptions switched off, a syntax error gives a discarded value, so bad text and
        // non-object JSON end in the same message.
        const nlohmann::json builder = nlohmann::json::parse(restartOptions, nullptr, false);
        if (builder.is_discarded() || !builder.is_object())
            throw std::runtime_error("The restart options are not a JSON object.");
        // Only the local copy changes, so each restart begins from the engine's own document and
        // not from the options of an earlier restart.
        document["TrajectoryBuilder"] = builder;
        const std::string problem = checkDocument(document, options3DMembers());
        if (!problem.empty()) throw std::runtime_error("Invalid restart options: " + problem);
        const Options3D options = readOptions3D(document);

        const std::vector<Node3> nodes = t.local->nodes();
        const std::map<double, bool> changes = t.local->statusChanges();
        double start = 0.0, end = 0.0;
        bool touched = false;
        // Widens the window to whole segments. With segments 0 to 25, 25 to 70 and 70 to 100, a
        // window from 30 to 60 rebuilds 25 to 70, and one from 20 to 60 rebuilds 0 to 70. The
        // comparisons are strict, so a window that starts exactly at 25 takes in the segment
        // before it too.
        for (const TimeWindow& s : segmentsOf(nodes, changes)) {
            if (s.end.get() < window.start.get() || s.start.get() > window.end.get()) continue;
            start = touched ? std::min(start, s.start.get()) : s.start.get();
            end = touched ? std::max(end, s.end.get()) : s.end.get();
            touched = true;
        }
        if (!touched) throw std::runtime_error("The restart window touches no segment of the trajectory.");
        rebuiltWindow = TimeWindow{Time(start), Time(end)};

        auto fresh = std::make_unique<Trajectory3D>(t.input.sensors(), options);
        fresh->callback = std::move(callback);
        fresh->restarting = true;
        fresh->rebuilt = rebuiltWindow;
        // The stored map before the window seeds the rebuilt part; every node outside stays.
        std::vector<Node3> before;
        for (const Node3& n : nodes) {
            // The exact complement of the test in finishTrajectory: nodes on the borders are
            // rebuilt, not kept. Changing one test without the other would lose or double the
            // border nodes.
            if (n.time < start || n.time > end) fresh->kept.push_back(n);
            if (n.time < start) before.push_back(n);
        }
        fresh->local->setNodes(std::move(before));
        // All changes are replayed, also those after the window, because the restart segments are
        // derived from them and would otherwise lose their stops.
        for (const auto& [time, standing] : changes)
            fresh->local->addStatus(ScanningStatusData(Time(time), standing, false));
        // Moving into the existing object keeps the entry in trajectories_ and its id. The old
        // local SLAM and graph are released here, and the graph starts empty.
        t = std::move(*fresh);
        return trajectoryId;
    }

    void addImuData(int id, const SensorId& sensor, const ImuData& data) override {
        Trajectory3D& t = open(id);
        t.input.accept(sensor, 1, data.getTimeStamp().get());
        // Checked before the sample reaches local SLAM, whose state carries over from one message
        // to the next.
        requireFinite(data.getLinearAcceleration(), "linear acceleration");
        requireFinite(data.getAngularVelocity(), "angular velocity");
        t.local->addImu(data);
    }

    void addAbsolutePose2DData(int id, const SensorId& sensor, const AbsolutePose2DData& data) override {
        Trajectory3D& t = open(id);
        t.input.accept(sensor, 6, data.getTimeStamp().get());
        requireFinite(data.getPose().translation, "pose");
        t.local->addPose2D(data);
    }

    void addScanningStatusData(int id, const SensorId& sensor, const ScanningStatusData& data) override {
        Trajectory3D& t = open(id);
        t.input.accept(sensor, 7, data.getTimeStamp().get());
        t.local->addStatus(data);
    }

    void addRangefinderData(int id, const SensorId& sensor, const RangefinderData& data) override {
        Trajectory3D& t = open(id);
        t.input.accept(sensor, 0, data.getTimeStamp().get());
        requireFinite(data);
        // A restart may be fed the whole recording: scans outside the rebuilt window have passed
        // the checks but make no node. IMU, pose and status data are not filtered this way.
        if (t.restarting &&
            (data.getTimeStamp().get() < t.rebuilt.start.get() || data.getTimeStamp().get() > t.rebuilt.end.get()))
            return;
        const Node3& node = t.local->addScan(data);
        std::vector<Node3>& nodes = t.local->nodes();
        // Relies on addScan appending its node at the end of the list.
        const std::size_t index = nodes.size() - 1;
        t.graph->addNode(nodes, index);
        if (node.type == 1 && !t.options.debugOutputPath.empty()) {
            char line[128];
            std::snprintf(line, sizeof line, "%.7f\n", node.time);
            writeText(t.options.debugOutputPath, "trackingLoss", "trackingLoss.txt", line);
        }
        // Reported before the optimisation below, so getTrajectory can later give another pose for
        // the same node.
        if (t.callback) t.callback(id, node.time, toRigid3(node.pose), node.first, node.second);
        const int every = t.options.optimizeEveryNNodes;
        // With a setting of 36 this runs at 36, 72, 108 nodes and so on; 0 switches it off and
        // also guards the modulo. A restart skips it because the list then holds only the earlier
        // and the rebuilt nodes, not those after the window.
        if (!t.restarting && every > 0 && nodes.size() % static_cast<std::size_t>(every) == 0) optimize(t);
    }

    // The message is checked like the others but goes no further, so it neither adds a node nor
    // changes a pose.
    void add2DRangefinderData(int id, const SensorId& sensor, const RangefinderData& data) override {
        Trajectory3D& t = open(id);
        t.input.accept(sensor, 8, data.getTimeStamp().get());
        requireFinite(data);
    }

    void finishTrajectory(int id) override {
        Trajectory3D& t = trajectory(id);
        t.input.finish();
        if (t.restarting) {
            // The rebuilt nodes go in between the kept ones.
            std::vector<Node3> merged = t.kept;
            // Local SLAM also holds the nodes that seeded the restart. They are in kept already,
            // so only those inside the rebuilt window are taken.
            for (const Node3& n : t.local->nodes())
                if (n.time >= t.rebuilt.start.get() && n.time <= t.rebuilt.end.get()) merged.push_back(n);
            std::stable_sort(merged.begin(), merged.end(),
                             [](const Node3& a, const Node3& b) { return a.time < b.time; });
            t.local->setNodes(std::move(merged));
            // From here on it is an ordinary finished trajectory that can be restarted again. No
            // optimisation follows a merge, as it could move the kept nodes.
            t.restarting = false;
            t.kept.clear();
        } else {
            optimize(t);
        }
    }

    // Nothing is left to solve jointly: each trajectory has its own graph, and finishTrajectory
    // has optimised it unless it was a restart.
    void runFinalOptimization() override {}

    // Per trajectory the payload holds, for each node, two flag bytes, the point count and the
    // points, then the count of status changes and the changes. The nodes are pushed in the same
    // loop, so the n-th payload record belongs to the n-th stored node.
    void serializeState(std::ostream& out) override {
        MapperState state;
        state.dimension = 3;
        state.options = text_;
        PayloadWriter writer;
        writer.u32(kPayloadVersion);
        for (const auto& [id, t] : trajectories_) {
            StoredTrajectory stored;
            stored.id = id;
            stored.sensors.assign(t->input.sensors().begin(), t->input.sensors().end());
            for (const Node3& n : t->local->nodes()) {
                stored.nodes.push_back(toNode(n));
                writer.u8(n.inserted ? 1 : 0);
                writer.u8(n.stationary ? 1 : 0);
                writer.u64(n.points.size());
                for (const SurfacePoint& p : n.points) {
                    for (int k = 0; k < 3; ++k) writer.f64(p.position[k]);
                    for (int k = 0; k < 3; ++k) writer.f64(p.normal[k]);
                }
            }
            const auto& changes = t->local->statusChanges();
            writer.u64(changes.size());
            for (const auto& [time, standing] : changes) {
                writer.f64(time);
                writer.u8(standing ? 1 : 0);
            }
            state.trajectories.push_back(std::move(stored));
        }
        state.payload = writer.bytes();
        writeMapperState(out, state);
    }

    std::vector<TrajectoryNode> getTrajectory(int id) override {
        std::vector<TrajectoryNode> result;
        for (const Node3& n : trajectory(id).local->nodes()) result.push_back(toNode(n));
        return result;
    }

    std::vector<TrajectoryNode> getRefinedTrajectory(int id, double interval) override;
    std::vector<RangefinderData> optimizeRangeFinderData(int id, const std::vector<RangefinderData>& messages) override;

    std::vector<TimeWindow> getTrajectoryRestartSegments(int id) override {
        const Trajectory3D& t = trajectory(id);
        return segmentsOf(t.local->nodes(), t.local->statusChanges());
    }

    // Reads the stored nodes only; the payload is not parsed, and the engine's own trajectories
    // stay untouched.
    std::map<int, std::vector<TrajectoryNode>> loadTrajectories(std::istream& state) override {
        const MapperState read = readMapperState(state, 3);
        std::map<int, std::vector<TrajectoryNode>> result;
        for (const StoredTrajectory& t : read.trajectories) result[t.id] = t.nodes;
        return result;
    }

private:
    Trajectory3D& trajectory(int id) {
        const auto it = trajectories_.find(id);
        if (it == trajectories_.end()) throw std::runtime_error("No trajectory " + std::to_string(id) + ".");
        return *it->second;
    }
    // Entry point for all sensor data: besides the id it checks that the trajectory is not
    // finished, which queries and restarts do not need.
    Trajectory3D& open(int id) {
        Trajectory3D& t = trajectory(id);
        if (t.input.finished()) throw std::runtime_error("The trajectory is finished: no more data can be added.");
        return t;
    }
    // Passes the graph the whole node list and the count handled last time, so that the loop
    // search can begin with the newer nodes. Edges past loopsBefore are the ones this call added,
    // and only those go to the debug file, which is appended to.
    void optimize(Trajectory3D& t) {
        std::vector<Node3>& nodes = t.local->nodes();
        const std::size_t loopsBefore = t.graph->loopEdges().size();
        t.graph->optimize(nodes, t.optimizedUpTo);
        t.optimizedUpTo = nodes.size();
        if (!t.options.debugOutputPath.empty()) {
            for (std::size_t k = loopsBefore; k < t.graph->loopEdges().size(); ++k) {
                const Edge3& e = t.graph->loopEdges()[k];
                char line[160];
                std::snprintf(line, sizeof line, "%.7f\t%.7f\n", nodes[e.from].time, nodes[e.to].time);
                writeText(t.options.debugOutputPath, "constraint", "constraints.txt", line);
            }
        }
    }

    std::string text_;
    nlohmann::json document_;
    Options3D options_;
    // Ordered by id, so a state lists its trajectories in ascending order.
    std::map<int, std::unique_ptr<Trajectory3D>> trajectories_;
    int nextId_ = 0;
};

std::vector<TrajectoryNode> Mapper3DEngine::getRefinedTrajectory(int id, double interval) {
    // Also refuses NaN. Zero or a negative step would keep the loop over time below from ending.
    if (!(interval > 0.0)) throw std::runtime_error("The refinement interval must be positive.");
    const Trajectory3D& t = trajectory(id);
    const LocalSlam3D& local = *t.local;
    const std::vector<Node3>& nodes = local.nodes();
    std::vector<TrajectoryNode> result;
    for (std::size_t k = 0; k < nodes.size(); ++k) {
        const Node3& a = nodes[k];
        result.push_back(toNode(a));
        if (k + 1 == nodes.size()) break;
        const Node3& b = nodes[k + 1];
        if (b.time - a.time <= interval) continue;
        // Rotation from the gyro, its end mismatch spread linearly; x, y and yaw from the 2D
        // poses fitted to both nodes; z linear.
        const Eigen::Quaterniond gyroA = local.gyroOrientation(a.time);
        const auto rotationAt = [&](double time) {
            // The turn measured by the gyro since node a, applied to a's own rotation; at a.time
            // it gives exactly that rotation.
            return (a.pose.rotation * (gyroA.conjugate() * local.gyroOrientation(time))).normalized();
        };
        const Eigen::Quaterniond atB = rotationAt(b.time);
        // What the gyro path lacks to reach node b. If the gyro turns 10 degrees and the nodes
        // differ by 12 about the same axis, the mismatch is 2 degrees, of which 1 is added
        // halfway.
        const Eigen::Quaterniond mismatch = atB.conjugate() * b.pose.rotation;
        const Pose2D planarA = local.pose2DAt(a.time), planarB = local.pose2DAt(b.time);
        // The 2D poses need not agree with the node positions. Blending the two offsets makes the
        // path meet both nodes while keeping the shape of the 2D motion between them.
        const Eigen::Vector2d offsetA = a.pose.translation.head<2>() - Eigen::Vector2d(planarA.x, planarA.y);
        const Eigen::Vector2d offsetB = b.pose.translation.head<2>() - Eigen::Vector2d(planarB.x, planarB.y);
        // For nodes at 0 and 1 s and an interval of 0.25 s this adds 0.25, 0.5 and 0.75. The
        // margin of 1e-9 stops rounding from adding a near copy of node b, which the next outer
        // step adds itself.
        for (double time = a.time + interval; time < b.time - 1e-9; time += interval) {
            const double f = (time - a.time) / (b.time - a.time);
            Eigen::Quaterniond q = rotationAt(time) * Eigen::Quaterniond::Identity().slerp(f, mismatch);
            Eigen::Vector3d p;
            if (local.hasPoses2D()) {
                const Pose2D planar = local.pose2DAt(time);
                p.head<2>() = Eigen::Vector2d(planar.x, planar.y) + (1.0 - f) * offsetA + f * offsetB;
            } else {
                p.head<2>() = (1.0 - f) * a.pose.translation.head<2>() + f * b.pose.translation.head<2>();
            }
            p.z() = (1.0 - f) * a.pose.translation.z() + f * b.pose.translation.z();
            Node3 n;
            n.time = time;
            n.pose = {p, q.normalized()};
            // An interpolated node is marked 1, as a tracking loss, when either neighbour is,
            // since its pose rests on both.
            n.type = a.type == 1 || b.type == 1 ? 1 : 0;
            result.push_back(toNode(n));
        }
    }
    return result;
}

std::vector<RangefinderData> Mapper3DEngine::optimizeRangeFinderData(int id,
                                                                     const std::vector<RangefinderData>& messages) {
    const std::vector<Node3>& nodes = trajectory(id).local->nodes();
    // Outside the node times the first or last pose is held, without extrapolation. Between nodes
    // at 10 and 11 s, a time of 10.25 gives the fraction 0.25. lower_bound makes a strictly
    // earlier than the time asked for, so the divisor is above zero. It needs a non-empty list
    // sorted by time.
    const auto poseAt = [&](double time) {
        const auto after =
            std::lower_bound(nodes.begin(), nodes.end(), time, [](const Node3& n, double t) { return n.time < t; });
        if (after == nodes.begin()) return nodes.front().pose;
        if (after == nodes.end()) return nodes.back().pose;
        const Node3& a = *(after - 1);
        return interpolate(a.pose, after->pose, (time - a.time) / (after->time - a.time));
    };
    std::vector<RangefinderData> result;
    for (const RangefinderData& m : messages) {
        // Without nodes there is no motion to correct, and poseAt could not be called, so the
        // message passes unchanged.
        if (nodes.empty()) {
            result.push_back(m);
            continue;
        }
        const Pose3 atStamp = poseAt(m.getTimeStamp().get()).inverse();
        std::vector<TimedRangefinderPoint> points = m.getRanges();
        for (TimedRangefinderPoint& p : points) {
            // Moves the point to the map with the pose at its own time, then back with the pose at
            // the message's stamp. This takes out the motion during the scan.
            const Eigen::Vector3d moved = atStamp * (poseAt(m.getTimeStamp().get() + static_cast<double>(p.time)) *
                                                     Eigen::Vector3d(p.position.x, p.position.y, p.position.z));
            p.position = Vector3<float>(static_cast<float>(moved.x()), static_cast<float>(moved.y()),
                                        static_cast<float>(moved.z()));
            // All points now refer to the stamp; leaving the old offset would make a later user
            // correct the motion twice.
            p.time = 0.0f;
        }
        result.emplace_back(m.getTimeStamp(), m.getOrigin(), std::move(points));
    }
    return result;
}

}  // namespace

// A null state gives an engine without trajectories. If restore throws, the half-filled engine is
// destroyed and the caller gets the exception.
std::unique_ptr<MapperEngine> createMapper3D(const std::string& text, const nlohmann::json& document,
                                             std::istream* state) {
    auto engine = std::make_unique<Mapper3DEngine>(text, document);
    if (state != nullptr) engine->restore(*state);
    return engine;
}

}  // namespace mapping::engine::slam3d
