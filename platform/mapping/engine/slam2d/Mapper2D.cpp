/*
 * Runs a planar mapper in which each live trajectory owns a local SLAM instance and a pose graph.
 * Sensor data passes one gate that rejects finished trajectories, is checked and registered with
 * the trajectory's input, and then goes to local SLAM, or straight to the graph for absolute
 * poses. A sweep may yield a node; key nodes enter the graph, and the others borrow its correction
 * by time. Global poses are not stored but derived at each query, so an optimisation also moves
 * nodes reported earlier. Trajectories restored from a state hold just their stored nodes and have
 * no local SLAM or graph.
 */
#include "slam2d/Mapper2D.h"

#include <algorithm>
#include <cmath>
#include <istream>
#include <map>
#include <stdexcept>

#include "InputChecks.h"
#include "mapping/MapperState.h"
#include "slam2d/LocalSlam.h"
#include "slam2d/Options2D.h"
#include "slam2d/PoseGraph.h"

namespace mapping::engine::slam2d {

namespace {

constexpr std::uint32_t kPayloadVersion = 1;

// A rotation about z by theta is the quaternion (0, 0, sin(theta/2), cos(theta/2)), with w passed
// last. For theta = pi/2, z and w are both about 0.7071.
Rigid3<double> toRigid3(const Pose2& p) {
    return Rigid3<double>({p.x, p.y, 0.0}, {0.0, 0.0, std::sin(0.5 * p.theta), std::cos(0.5 * p.theta)});
}

// Projects onto the plane: height, roll and pitch are lost, and the yaw comes out within [-pi,
// pi]. With z = w = 0.7071 the call is atan2(1, 0), which gives pi/2 back.
Pose2 toPose2(const Rigid3<double>& r) {
    const auto& q = r.rotation;
    const double yaw = std::atan2(2.0 * (q.w * q.z + q.x * q.y), 1.0 - 2.0 * (q.y * q.y + q.z * q.z));
    return {r.translation.x, r.translation.y, yaw};
}

// The pose of a node list at a time, interpolated (clamped at the ends).
Pose2 poseAt(const std::vector<TrajectoryNode>& nodes, double time) {
    // The binary search needs nodes sorted by time, and the clamping below needs at least one
    // node; callers handle the empty list before calling.
    const auto after = std::lower_bound(nodes.begin(), nodes.end(), time,
                                        [](const TrajectoryNode& n, double t) { return n.time.get() < t; });
    if (after == nodes.begin()) return toPose2(nodes.front().pose);
    if (after == nodes.end()) return toPose2(nodes.back().pose);
    const TrajectoryNode& a = *(after - 1);
    // Here a lies strictly before the requested time and after lies at or beyond it. For nodes at
    // 10.0 and 10.4 and a time of 10.1, f is 0.25.
    const double span = after->time.get() - a.time.get();
    const double f = span > 0.0 ? (time - a.time.get()) / span : 0.0;
    return interpolate(toPose2(a.pose), toPose2(after->pose), f);
}

// Keeps the pose in the local SLAM frame together with a link to the graph, so that the global
// pose can be worked out again after each optimisation.
struct ReportedNode {
    double time = 0.0;
    Pose2 local;
    int keyIndex = -1;  // index in the pose graph; -1 for an intermediate node
    TrajectoryNode::Vectors health{};
};

// Can be moved but not copied because of its unique_ptr members. local and graph stay null when
// restored is set, so code that uses them must rule that case out first.
struct Trajectory2D {
    TrajectoryInput input;
    NodeCallback callback;
    std::unique_ptr<LocalSlam> local;
    std::unique_ptr<PoseGraph> graph;
    std::vector<ReportedNode> nodes;
    bool restored = false;
    std::vector<TrajectoryNode> stored;  // a restored trajectory's nodes

    explicit Trajectory2D(std::set<SensorId> sensors) : input(std::move(sensors)) {}
};

class Mapper2D : public MapperEngine {
public:
    // The text is kept beside the parsed options because serializeState writes it back unchanged.
    // The document must already have passed checkDocument, as readOptions2D requires.
    Mapper2D(const std::string& text, const nlohmann::json& document, std::istream* state)
        : options_(readOptions2D(document)), optionsText_(text) {
        if (state != nullptr) restore(*state);
    }

    // Ids are handed out in ascending order, starting above the ids of restored trajectories. The
    // callback may be empty; addSweep tests it before calling.
    int addTrajectory(const std::set<SensorId>& sensors, NodeCallback callback) override {
        const int id = nextId_++;
        auto [it, added] = trajectories_.emplace(id, Trajectory2D(sensors));
        it->second.callback = std::move(callback);
        it->second.local = std::make_unique<LocalSlam>(options_);
        it->second.graph = std::make_unique<PoseGraph>(options_);
        return id;
    }

    // Every path ends in an exception; the checks only decide which one the caller gets. An
    // unknown id is reported first, by getTrajectory, then an empty window, then one outside the
    // nodes' time range.
    int restartTrajectoryBuilding(int trajectoryId, const TimeWindow& window, const std::string&, TimeWindow&,
                                  NodeCallback) override {
        const std::vector<TrajectoryNode> nodes = getTrajectory(trajectoryId);
        // Written as a negated comparison so that a NaN bound is rejected too.
        if (!(window.start.get() < window.end.get())) throw std::runtime_error("The restart window is empty.");
        if (nodes.empty() || window.start.get() < nodes.front().time.get() ||
            window.end.get() > nodes.back().time.get())
            throw std::runtime_error("The restart window lies outside the trajectory.");
        throw std::runtime_error("The 2D engine cannot restart a trajectory.");
    }

    void addImuData(int id, const SensorId& sensor, const ImuData& data) override {
        Trajectory2D& t = feedable(id);
        // Values are checked before accept, so a sample with a non-finite value is refused before
        // it is registered or reaches local SLAM.
        requireFinite(data.getLinearAcceleration(), "linear acceleration");
        requireFinite(data.getAngularVelocity(), "angular velocity");
        t.input.accept(sensor, Sensor::Imu, data.getTimeStamp().get());
        t.local->addImu(data);
    }

    void addAbsolutePose2DData(int id, const SensorId& sensor, const AbsolutePose2DData& data) override {
        Trajectory2D& t = feedable(id);
        const Rigid3<double>& p = data.getPose();
        requireFinite(p.translation, "pose");
        // The quaternion has four components and the check takes three, so w is checked
        // separately, padded with zeros.
        requireFinite(Vector3<double>(p.rotation.x, p.rotation.y, p.rotation.z), "pose");
        requireFinite(Vector3<double>(p.rotation.w, 0.0, 0.0), "pose");
        t.input.accept(sensor, Sensor::AbsolutePose2D, data.getTimeStamp().get());
        // Absolute poses bypass local SLAM: they act on the graph alone, reduced to x, y and yaw.
        t.graph->addAbsolutePose(data.getTimeStamp().get(), toPose2(p));
    }

    void addScanningStatusData(int id, const SensorId& sensor, const ScanningStatusData& data) override {
        Trajectory2D& t = feedable(id);
        t.input.accept(sensor, Sensor::ScanningStatus, data.getTimeStamp().get());
        t.local->setStationary(data.getStationary());
    }

    void addRangefinderData(int id, const SensorId& sensor, const RangefinderData& data) override {
        addSweep(id, sensor, Sensor::Rangefinder, data);
    }
    void add2DRangefinderData(int id, const SensorId& sensor, const RangefinderData& data) override {
        addSweep(id, sensor, Sensor::Rangefinder2D, data);
    }

    // Uses find rather than feedable, so a trajectory that is already finished or restored does
    // not raise the "finished" error here. No optimisation is started.
    void finishTrajectory(int id) override { find(id).input.finish(); }

    void runFinalOptimization() override {
        for (auto& [id, t] : trajectories_) {
            // A restored trajectory has no graph to optimise. Each graph is optimised by itself,
            // so trajectories do not influence one another.
            if (!t.restored) t.graph->finalOptimize();
        }
    }

    // Stores the nodes with their current global poses, but no submaps or graph constraints, which
    // is why a restored trajectory cannot be continued. The payload is a version, a count, and
    // then an id and a finished flag per trajectory; restore reads it in exactly this order, so
    // change both together.
    void serializeState(std::ostream& out) override {
        MapperState state;
        state.dimension = 2;
        state.options = optionsText_;
        PayloadWriter payload;
        payload.u32(kPayloadVersion);
        payload.u64(trajectories_.size());
        for (const auto& [id, t] : trajectories_) {
            StoredTrajectory stored;
            stored.id = id;
            stored.sensors.assign(t.input.sensors().begin(), t.input.sensors().end());
            stored.nodes = nodesOf(t);
            state.trajectories.push_back(std::move(stored));
            payload.i32(id);
            payload.u8(t.input.finished() ? 1 : 0);
        }
        state.payload = payload.bytes();
        writeMapperState(out, state);
    }

    std::vector<TrajectoryNode> getTrajectory(int id) override { return nodesOf(find(id)); }

    std::vector<TrajectoryNode> getRefinedTrajectory(int id, double interval) override {
        if (!std::isfinite(interval) || interval <= 0.0)
            throw std::runtime_error("The refinement interval must be positive and finite.");
        const std::vector<TrajectoryNode> nodes = getTrajectory(id);
        std::vector<TrajectoryNode> refined;
        if (nodes.empty()) return refined;
        const double start = nodes.front().time.get(), end = nodes.back().time.get();
        // Each time is computed from the number of nodes so far instead of by repeated addition,
        // so rounding errors do not build up. The small tolerance keeps a last sample that
        // rounding pushes past the end: from 0 to 0.3 in steps of 0.1, the fourth time is
        // 0.30000000000000004 and is still included. If the length is not a multiple of the
        // interval, the last node's own time is not sampled.
        for (double t = start; t <= end + 1e-9; t = start + interval * static_cast<double>(refined.size())) {
            TrajectoryNode n;
            n.time = Time(t);
            n.pose = toRigid3(poseAt(nodes, t));
            refined.push_back(n);
        }
        return refined;
    }

    std::vector<RangefinderData> optimizeRangeFinderData(int id,
                                                         const std::vector<RangefinderData>& messages) override {
        const std::vector<TrajectoryNode> nodes = getTrajectory(id);
        std::vector<RangefinderData> out;
        out.reserve(messages.size());
        for (const RangefinderData& m : messages) {
            const double stamp = m.getTimeStamp().get();
            // Without nodes around the stamp there is no motion to correct by, so the message is
            // passed on unchanged and the output keeps the input's length and order.
            if (nodes.empty() || stamp < nodes.front().time.get() || stamp > nodes.back().time.get()) {
                out.push_back(m);
                continue;
            }
            const Pose2 toStamp = poseAt(nodes, stamp).inverse();
            std::vector<TimedRangefinderPoint> points = m.getRanges();
            for (TimedRangefinderPoint& p : points) {
                // Takes the point from the pose at its own time to the global frame and back into
                // the pose at the stamp. Driving along x at 1 m/s with heading 0, a point at x = 5
                // with time -0.1 ends up at x = 4.9. Point times beyond the nodes are clamped by
                // poseAt.
                const Pose2 moved = compose(toStamp, poseAt(nodes, stamp + p.time));
                const Eigen::Vector2d xy = moved.apply({p.position.x, p.position.y});
                p.position.x = static_cast<float>(xy.x());
                p.position.y = static_cast<float>(xy.y());
                // All points now refer to the message's stamp, so a leftover offset would make a
                // later user correct them twice.
                p.time = 0.0f;
            }
            out.emplace_back(m.getTimeStamp(), m.getOrigin(), std::move(points));
        }
        return out;
    }

    std::vector<TimeWindow> getTrajectoryRestartSegments(int id) override {
        const std::vector<TrajectoryNode> nodes = getTrajectory(id);
        if (nodes.empty()) return {};
        return {TimeWindow{nodes.front().time, nodes.back().time}};
    }

    // Reads the state without touching this mapper's own trajectories. The 2 is the dimension that
    // serializeState writes.
    std::map<int, std::vector<TrajectoryNode>> loadTrajectories(std::istream& state) override {
        const MapperState read = readMapperState(state, 2);
        std::map<int, std::vector<TrajectoryNode>> out;
        for (const StoredTrajectory& t : read.trajectories) out[t.id] = t.nodes;
        return out;
    }

private:
    Trajectory2D& find(int id) {
        const auto it = trajectories_.find(id);
        if (it == trajectories_.end()) throw std::runtime_error("Unknown trajectory id " + std::to_string(id) + ".");
        return it->second;
    }

    // The gate for all incoming data. Testing restored here is what lets the add methods use local
    // and graph without null checks.
    Trajectory2D& feedable(int id) {
        Trajectory2D& t = find(id);
        if (t.restored || t.input.finished())
            throw std::runtime_error("The trajectory is finished: no more data can be added.");
        return t;
    }

    void addSweep(int id, const SensorId& sensor, int type, const RangefinderData& data) {
        Trajectory2D& t = feedable(id);
        requireFinite(data);
        t.input.accept(sensor, type, data.getTimeStamp().get());
        std::optional<LocalNode> node = t.local->addSweep(data);
        // Local SLAM may produce no node for a sweep; then nothing is recorded and the callback is
        // not called.
        if (!node) return;
        ReportedNode reported;
        reported.time = node->time;
        reported.local = node->localPose;
        reported.health = node->health;
        if (node->key) {
            // Taken before the node is added, when the graph's size equals the index the new key
            // node will get.
            reported.keyIndex = static_cast<int>(t.graph->nodes().size());
            t.graph->addKeyNode(*node, t.local->submaps());
            // Runs before the callback below, so the reported pose already includes the result of
            // an optimisation triggered by this node.
            t.graph->optimizeIfDue();
        }
        t.nodes.push_back(reported);
        if (t.callback) {
            const Pose2 global = globalPose(t, reported);
            t.callback(id, reported.time, toRigid3(global), reported.health, TrajectoryNode::Vectors{});
        }
    }

    // A key node's pose is read from the graph. An intermediate node is not in the graph, so the
    // correction for its time is applied to its local pose.
    static Pose2 globalPose(const Trajectory2D& t, const ReportedNode& n) {
        if (n.keyIndex >= 0) return t.graph->nodes()[static_cast<std::size_t>(n.keyIndex)].global;
        return compose(t.graph->correctionAt(n.time), n.local);
    }

    static std::vector<TrajectoryNode> nodesOf(const Trajectory2D& t) {
        if (t.restored) return t.stored;
        std::vector<TrajectoryNode> out;
        out.reserve(t.nodes.size());
        for (const ReportedNode& n : t.nodes) {
            TrajectoryNode node;
            node.time = Time(n.time);
            node.pose = toRigid3(globalPose(t, n));
            node.type = n.keyIndex >= 0 ? 0 : 1;
            node.firstVectors = n.health;
            out.push_back(node);
        }
        return out;
    }

    void restore(std::istream& in) {
        const MapperState state = readMapperState(in, 2);
        PayloadReader payload(state.payload);
        if (payload.u32() != kPayloadVersion)
            throw std::runtime_error("The 2D engine's state payload is of another version.");
        // Five bytes per trajectory: four for the id and one for the finished flag.
        const std::uint64_t count = payload.count(5);
        if (count != state.trajectories.size())
            throw std::runtime_error("The 2D engine's state payload does not match its trajectories.");
        std::map<int, Trajectory2D> restored;
        for (const StoredTrajectory& stored : state.trajectories) {
            const int id = payload.i32();
            // Read only to move past the flag; every restored trajectory is marked finished
            // whatever its value.
            payload.u8();
            if (id != stored.id)
                throw std::runtime_error("The 2D engine's state payload does not match its trajectories.");
            Trajectory2D t(std::set<SensorId>(stored.sensors.begin(), stored.sensors.end()));
            t.restored = true;
            t.input.finish();
            t.stored = stored.nodes;
            restored.emplace(id, std::move(t));
            // Keeps new ids clear of restored ones: after restoring ids 0 and 4, the next
            // trajectory gets 5.
            nextId_ = std::max(nextId_, id + 1);
        }
        if (!payload.atEnd()) throw std::runtime_error("The 2D engine's state payload has bytes left over.");
        // Assigned only once the whole payload has been checked, so a mismatch never leaves a
        // partly filled map.
        trajectories_ = std::move(restored);
    }

    Options2D options_;
    std::string optionsText_;
    std::map<int, Trajectory2D> trajectories_;
    int nextId_ = 0;
};

}  // namespace

std::unique_ptr<MapperEngine> createMapper2D(const std::string& text, const nlohmann::json& document,
                                             std::istream* state) {
    return std::make_unique<Mapper2D>(text, document, state);
}

}  // namespace mapping::engine::slam2d
