#include "ambula/bundler/ChunkBasedBundler.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <iterator>
#include <limits>
#include <utility>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <json/json.h>
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_group.h>

#include "ChunkBundling.h"
#include "PoseBlocks.h"
#include "ambula/foundation/CheckedLookup.h"
#include "ambula/foundation/InternalError.h"
#include "ambula/foundation/JsonToString.h"
#include "ambula/foundation/OptionKeys.h"
#include "ambula/foundation/ParallelFor.h"
#include "ambula/foundation/ThreadCount.h"
#include "ambula/foundation/Time.h"
#include "data/TimeConversion.h"

namespace Ux::Ambula {

// ---- terms, targets and step records ----

namespace ChunkBundling {

nlohmann::json createStepRecord(const std::string& base, const std::string& type, int64 outerIteration) {
    nlohmann::json record = nlohmann::json::parse(base);
    record["Type"] = type;
    record["OuterIteration"] = outerIteration;
    nlohmann::json& identifier = record[Bundler::BundlerDebug::identifier];
    identifier = identifier.get<std::string>() + "_" + type + "_" + std::to_string(outerIteration);
    return record;
}

void appendTimeWindow(nlohmann::json& array, int64 key, const TimeWindow& window) {
    array.push_back(nlohmann::json::array({key, window.start, window.end}));
}

std::string recordText(const nlohmann::json& record) { return record.dump(); }

CostFunctionsByTarget indexCostFunctionsByTarget(const std::vector<const BundlerCostFunction*>& costFunctions) {
    CostFunctionsByTarget index;
    for (const BundlerCostFunction* term : costFunctions)
        index[term->getTargetType()][term->getTargetId()].insert(term);
    return index;
}

Classification classifyCostFunctions(const std::vector<const BundlerCostFunction*>& costFunctions,
                                     const std::map<int64, TimeWindow>& chunks) {
    using Target = std::pair<TargetType, int>;
    struct Located {
        const BundlerCostFunction* term;
        Target target;
        int64 earliest;
    };
    const std::vector<TimeWindow> windows = [&chunks] {
        std::vector<TimeWindow> w;
        for (const auto& entry : chunks) w.push_back(entry.second);
        return w;
    }();

    Classification classes;
    std::map<Target, std::set<std::size_t>> positions;
    std::vector<Located> located;
    for (const BundlerCostFunction* term : costFunctions) {
        if (term->getTargetType() == TargetType::None) classes[term] = OutsideChunks;
        // A term without times (a plane-to-plane term) has no earliest time: it lies in no chunk.
        const std::set<int64>& times = term->getTimeSet();
        if (times.empty()) continue;
        const int64 earliest = *times.begin();
        const auto chunk = std::find_if(windows.begin(), windows.end(),
                                        [earliest](const TimeWindow& w) { return w.contains(earliest); });
        if (chunk == windows.end()) continue;
        const Target target{term->getTargetType(), term->getTargetId()};
        positions[target].insert(static_cast<std::size_t>(chunk - windows.begin()));
        located.push_back({term, target, earliest});
    }

    // The first run of each target: from its first chunk through the consecutive chunks after it.
    std::map<Target, TimeWindow> firstRuns;
    for (const auto& [target, chunkPositions] : positions) {
        const std::size_t first = *chunkPositions.begin();
        std::size_t last = first;
        while (chunkPositions.count(last + 1)) ++last;
        firstRuns.emplace(target, TimeWindow(windows[first].start, windows[last].end));
    }
    for (const Located& l : located)
        classes[l.term] = firstRuns.at(l.target).contains(l.earliest) ? InFirstRun : InLaterRun;
    return classes;
}

void uniteTargets(const TargetIds& source, TargetIds& destination) {
    for (const auto& [type, ids] : source) destination[type].insert(ids.begin(), ids.end());
}

void transformVariables(BundlerVariables& variables, const TrafoT<double>& T) {
    if (!variables.loopClosingNodes.empty())
        AMBULA_THROW_AS("`anonymous-namespace'::transformVariables",
                        Kv_1_1::String(L"Expected to be called in non-loop-closing mode."));
    if (!variables.setsOfTargets.empty())
        AMBULA_THROW_AS("`anonymous-namespace'::transformVariables",
                        Kv_1_1::String(L"Expected to be called without sets of targets."));
    for (auto& entry : variables.nodes) entry.second = T * entry.second;
    for (auto& entry : variables.planes) {
        // (n, d) with n.x = d: n' = R n through the moved foot point T(d n).
        const Eigen::Vector3d n = entry.second.head<3>();
        const Eigen::Vector3d foot = entry.second[3] * n;
        entry.second = hessianPlane<double>(TrafoT<double>::rotate(T.rotation, n), T * foot);
    }
    for (auto& entry : variables.spheres) entry.second.center = T * entry.second.center;
}

void keepNodesForMerge(std::map<int64, TrafoT<double>>& nodes, int64 key, const TimeWindow& window) {
    auto first = nodes.upper_bound(std::min(key, window.start));
    if (first != nodes.begin()) --first;
    auto last = nodes.upper_bound(std::max(key, window.end));
    if (last != nodes.end()) ++last;
    nodes.erase(last, nodes.end());
    nodes.erase(nodes.begin(), first);
}

}  // namespace ChunkBundling

namespace {

using namespace ChunkBundling;

// The pre-bundle covers the run up to the node at which the travelled distance first
// exceeds this (in the length unit of the node translations) ...
constexpr double kPreBundleDistance = 5.0;
// ... counting only steps longer than this from the last counted position.
constexpr double kPreBundleMinStep = 0.2;
// The pre-bundle holds the last node's translation when it lies further than this past
// the pre-bundle window (seconds).
constexpr double kPreBundleHoldLastNodeAfter = 10.0;

// The template argument as the function names of the system's error records spell it.
template <class B>
const char* bundlerClassName();
template <>
const char* bundlerClassName<Bundler>() {
    return "class Ux::Ambula::Bundler";
}
template <>
const char* bundlerClassName<BundlerZTranslation>() {
    return "class Ux::Ambula::BundlerZTranslation";
}

template <class B>
Kv_1_1::String functionName(const char* member) {
    Kv_1_1::String name(L"Ux::Ambula::ChunkBasedBundler<");
    name << bundlerClassName<B>() << ">::" << member;
    return name;
}

// Whether a time lies in any of a list of windows (start <= t < end), in logarithmic time:
// the windows as sorted, disjoint spans.
class WindowIndex {
public:
    explicit WindowIndex(const std::vector<TimeWindow>& windows) {
        for (const TimeWindow& w : windows)
            if (w.start < w.end) spans.push_back(w);
        std::sort(spans.begin(), spans.end(),
                  [](const TimeWindow& a, const TimeWindow& b) { return a.start < b.start; });
        std::vector<TimeWindow> merged;
        for (const TimeWindow& w : spans) {
            if (!merged.empty() && w.start <= merged.back().end) merged.back().end = std::max(merged.back().end, w.end);
            else merged.push_back(w);
        }
        spans.swap(merged);
    }

    bool contains(int64 t) const {
        const auto after = std::upper_bound(spans.begin(), spans.end(), t,
                                            [](int64 time, const TimeWindow& w) { return time < w.start; });
        return after != spans.begin() && t < std::prev(after)->end;
    }

    bool observes(const BundlerCostFunction& term) const {
        const std::set<int64>& times = term.getTimeSet();
        return std::any_of(times.begin(), times.end(), [this](int64 t) { return contains(t); });
    }

    // The sorted, disjoint spans.
    const std::vector<TimeWindow>& getSpans() const { return spans; }

private:
    std::vector<TimeWindow> spans;
};

}  // namespace

namespace ChunkBundling {

std::vector<int64> mergeFreeNodes(const std::vector<TimeWindow>& mergeWindows, const TargetIds& currentTargets,
                                  const TimeWindow& currentWindow, double overlap, const std::set<int64>& ends,
                                  const std::vector<TargetObservation>& observations,
                                  const std::map<int64, TrafoT<double>>& nodes) {
    const WindowIndex windows(mergeWindows);
    // What is merged already stays, the overlap it covers included.
    const WindowIndex merged(mergeWindows.size() >= 2
                                 ? std::vector<TimeWindow>(mergeWindows.begin(), std::prev(mergeWindows.end()))
                                 : std::vector<TimeWindow>());
    std::vector<int64> free;

    // Nodes that bound an observation of a current target are free wherever they lie: for an
    // observation at t in the merge windows, the smallest end time e >= t (unless it is the
    // smallest end time). Only the e that the merged windows do not hold count, so the end
    // times are walked outside them alone, each with the observations in (previous end, e].
    const std::vector<TimeWindow>& spans = windows.getSpans();
    const auto isCurrent = [&currentTargets](const TargetObservation& o) {
        const auto ids = currentTargets.find(o.type);
        return ids != currentTargets.end() && ids->second.count(o.id) != 0;
    };
    if (!spans.empty() && !ends.empty()) {
        const int64 first = spans.front().start;
        const int64 last = spans.back().end;
        std::vector<std::pair<int64, int64>> outside;  // [from, to) not held by the merged windows
        int64 from = first;
        for (const TimeWindow& held : merged.getSpans()) {
            if (held.end <= from) continue;
            if (held.start > from) outside.emplace_back(from, held.start);
            from = std::max(from, held.end);
        }
        outside.emplace_back(from, kNoTime);
        for (const auto& [lo, hi] : outside) {
            for (auto e = ends.lower_bound(lo); e != ends.end() && (hi == kNoTime || *e < hi); ++e) {
                if (e == ends.begin()) continue;
                const int64 previous = *std::prev(e);
                if (previous >= last) break;  // no observation in the windows lies after it
                auto o = std::upper_bound(observations.begin(), observations.end(), previous,
                                          [](int64 t, const TargetObservation& x) { return t < x.time; });
                for (; o != observations.end() && o->time <= *e; ++o)
                    if (windows.contains(o->time) && isCurrent(*o)) {
                        if (nodes.count(*e)) free.push_back(*e);
                        break;
                    }
            }
            if (hi == kNoTime) break;
        }
    }

    // Otherwise nodes move within the current window widened by the overlap.
    const int64 margin = TimeConversion::convertToIntegerTime(overlap);
    const int64 lo = currentWindow.start == kMinTime ? kMinTime : saturatingSubtract(currentWindow.start, margin);
    const int64 hi = currentWindow.end == kNoTime ? kNoTime : saturatingAdd(currentWindow.end, margin);
    for (auto node = nodes.lower_bound(lo); node != nodes.end() && node->first < hi; ++node)
        if (!merged.contains(node->first)) free.push_back(node->first);

    std::sort(free.begin(), free.end());
    free.erase(std::unique(free.begin(), free.end()), free.end());
    return free;
}

}  // namespace ChunkBundling

namespace {

// The integer cell of a coordinate: truncated toward zero; values outside the 32-bit range
// and NaN give the smallest integer, as the processor's truncating conversion does.
int cellIndex(double value) {
    if (!(value > -2147483649.0 && value < 2147483648.0)) return INT_MIN;
    return static_cast<int>(value);
}

std::array<int, 3> cellOf(const Eigen::Vector3d& p, double cellSize) {
    return {cellIndex(p.x() / cellSize), cellIndex(p.y() / cellSize), cellIndex(p.z() / cellSize)};
}

void setPoseConstant(ceres::Problem& problem, TrafoT<double>& pose) {
    problem.SetParameterBlockConstant(translationBlock(pose));
    problem.SetParameterBlockConstant(rotationBlock(pose));
}

void setPoseVariable(ceres::Problem& problem, TrafoT<double>& pose) {
    problem.SetParameterBlockVariable(translationBlock(pose));
    problem.SetParameterBlockVariable(rotationBlock(pose));
}

// Only non-empty parameter vectors are blocks of the problem.
void setDeviceParameters(ceres::Problem& problem, BundlerVariables& v, bool constant) {
    for (auto& entry : v.deviceParameters) {
        if (entry.second.empty()) continue;
        if (constant) problem.SetParameterBlockConstant(entry.second.data());
        else problem.SetParameterBlockVariable(entry.second.data());
    }
}

// Device transforms held, except the gravity frame's rotation, which loop closing may level.
void holdDeviceTrafosButGravityRotation(ceres::Problem& problem, BundlerVariables& v) {
    for (auto& [device, trafo] : v.deviceTrafos) {
        problem.SetParameterBlockConstant(translationBlock(trafo));
        if (device != Device::Gravity) problem.SetParameterBlockConstant(rotationBlock(trafo));
    }
}

using FixVariablesHook = std::function<void(ceres::Problem&, BundlerVariables&)>;

// A chunk solve: the chunk is anchored at its first node and the device transforms stay.
FixVariablesHook chunkHook(int64 windowStart) {
    return [windowStart](ceres::Problem& problem, BundlerVariables& v) {
        const auto first = v.nodes.lower_bound(windowStart);
        if (first != v.nodes.end()) problem.SetParameterBlockConstant(translationBlock(first->second));
        for (auto& entry : v.deviceTrafos) setPoseConstant(problem, entry.second);
        setDeviceParameters(problem, v, false);
    };
}

// The pre-bundle: a last node far past the window has nothing that places it; hold it.
FixVariablesHook preBundleHook(int64 windowEnd) {
    return [windowEnd](ceres::Problem& problem, BundlerVariables& v) {
        if (v.nodes.empty()) return;
        auto& last = *v.nodes.rbegin();
        if (timeDifference(last.first, windowEnd) > TimeConversion::convertToIntegerTime(kPreBundleHoldLastNodeAfter))
            problem.SetParameterBlockConstant(translationBlock(last.second));
    };
}

FixVariablesHook loopClosingHook() {
    return [](ceres::Problem& problem, BundlerVariables& v) {
        holdDeviceTrafosButGravityRotation(problem, v);
        setDeviceParameters(problem, v, false);
        // The packed nodes hang off their loop-closing pose in world coordinates, so a turn of
        // the first pose swings the first node about the world's origin although the pose's
        // translation is held. Held whole, the first pose keeps the first node, the reference
        // of the solution, where the merge left it.
        if (!v.loopClosingNodes.empty())
            problem.SetParameterBlockConstant(rotationBlock(v.loopClosingNodes.begin()->second.pose));
    };
}

FixVariablesHook fixTargetsNodesHook() {
    return [](ceres::Problem& problem, BundlerVariables& v) {
        holdDeviceTrafosButGravityRotation(problem, v);
        setDeviceParameters(problem, v, true);
        for (auto& entry : v.planes) problem.SetParameterBlockConstant(entry.second.data());
        for (auto& entry : v.spheres) {
            problem.SetParameterBlockConstant(entry.second.center.data());
            problem.SetParameterBlockConstant(&entry.second.radius);
        }
    };
}

// What the solve of one merge fixes and frees: it frees the nodes of `free` (mergeFreeNodes)
// and holds the first node when it is not one of them; the merge's problem holds no other
// node up front, and holds every other node that a term brings in (Bundler::setMovingNodes).
// `setIds`: the set of the earlier targets, then that of the current ones.
FixVariablesHook mergeHook(std::vector<int> setIds, std::shared_ptr<const std::vector<int64>> free) {
    return [setIds = std::move(setIds), free = std::move(free)](ceres::Problem& problem, BundlerVariables& v) {
        for (const int64 t : *free) setPoseVariable(problem, checkedAt(v.nodes, t));
        if (!v.nodes.empty() && !std::binary_search(free->begin(), free->end(), v.nodes.begin()->first))
            setPoseConstant(problem, v.nodes.begin()->second);
        for (auto& entry : v.deviceTrafos) setPoseConstant(problem, entry.second);
        setDeviceParameters(problem, v, false);
        setPoseConstant(problem, checkedAt(v.setsOfTargets, setIds.front()).pose);
        setPoseVariable(problem, checkedAt(v.setsOfTargets, setIds.back()).pose);
    };
}

// The end of the pre-bundle window: the node at which the travelled distance first exceeds
// kPreBundleDistance, or the last counted node; `end` when no step counts. Steps of
// kPreBundleMinStep or less neither count nor move the reference, so slow drift adds up.
int64 preBundleWindowEnd(const std::map<int64, TrafoT<double>>& nodes, int64 end) {
    if (nodes.empty()) return end;
    Eigen::Vector3d reference = nodes.begin()->second.translation;
    double travelled = 0.0;
    for (auto node = std::next(nodes.begin()); node != nodes.end(); ++node) {
        const double step = (node->second.translation - reference).norm();
        if (!(step > kPreBundleMinStep)) continue;
        travelled += step;
        reference = node->second.translation;
        end = node->first;
        if (travelled > kPreBundleDistance) break;
    }
    return end;
}

// The rigid move that puts the chunk's node at the chunk key onto the merged one: the node
// of the key's lower border, or the representing node when the key lies in a stop.
TrafoT<double> chunkAlignment(BundlerVariables& merged, BundlerVariables& chunk, int64 key) {
    const BundlerVariables::InterpolationVariables at = chunk.getInterpolationVariables(key);
    const int64 node = at.anchor ? at.time : at.lower.time;
    return checkedAt(merged.nodes, node) * checkedAt(chunk.nodes, node).inverse();
}

// Hands the memory that the solves before freed back to the system. The chunks are solved
// on many threads, each allocating from its own heap arena; the steps after them allocate
// from others, and the allocator keeps what an arena freed for that arena alone, so without
// this the freed memory of every step stays resident beside the next step's.
void releaseFreedMemory() {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

// The number of chunk solves that run at once, and the solver threads each may use so that
// together they do not oversubscribe the machine.
int solverThreadsPerChunk(std::size_t chunks) {
    const std::size_t atOnce =
        std::max<std::size_t>(1, std::min<std::size_t>(chunks, tbb::this_task_arena::max_concurrency()));
    const std::size_t hardware = static_cast<std::size_t>(availableThreads());
    return static_cast<int>(std::max<std::size_t>(1, hardware / atOnce));
}

}  // namespace

// ---- ChunkBundler ----

template <class B>
ChunkBasedBundler<B>::ChunkBundler::ChunkBundler(const std::vector<const BundlerCostFunction*>& costFunctions_,
                                                 const BundlerVariables& variables_, const std::string& stepRecord,
                                                 const std::vector<TimeWindow>& timeWindows_, const TargetIds& targets_,
                                                 const FixVariablesHook& fixVariablesHook_)
    : B(costFunctions_, variables_, stepRecord), timeWindows(timeWindows_), targets(targets_),
      fixVariablesHook(fixVariablesHook_) {}

template <class B>
void ChunkBasedBundler<B>::ChunkBundler::fixConstantVariables(ceres::Problem& problem) {
    B::fixConstantVariables(problem);
    fixVariablesHook(problem, this->variables);
}

// ---- ChunkBasedBundler ----

// Solves one step with a share of the caller's progress.
template <class B>
struct ChunkBasedBundler<B>::StepSolver {
    std::shared_ptr<IProgress> progress;
    std::shared_ptr<Ux::ICancelInfo> cancel;
    double share;

    bool operator()(BundlerBase& step) const {
        std::shared_ptr<IProgress> partial;
        if (progress) partial = std::make_shared<PartialProgress>(progress, share);
        return step.bundle(partial, cancel);
    }
};

template <class B>
ChunkBasedBundler<B>::ChunkBasedBundler(const std::vector<const BundlerCostFunction*>& costFunctions_,
                                        const BundlerVariables& variables_, const std::string& json,
                                        std::map<int64, TimeWindow> timeWindows_, bool preBundle_)
    : BundlerBase(costFunctions_, variables_), timeWindows(std::move(timeWindows_)),
      costFunctionsByTarget(indexCostFunctionsByTarget(costFunctions_)), preBundle(preBundle_) {
    if (timeWindows.empty())
        AMBULA_THROW_AS(functionName<B>("ChunkBasedBundler"), Kv_1_1::String(L"No time windows provided."));
    for (auto previous = timeWindows.begin(), chunk = std::next(previous); chunk != timeWindows.end();
         ++previous, ++chunk)
        if (chunk->second.start < previous->second.start)
            AMBULA_THROW_AS(functionName<B>("ChunkBasedBundler"),
                            Kv_1_1::String(L"Expecting chunks to be in temporal order."));
    try {
        nlohmann::json record = nlohmann::json::parse(json);
        nlohmann::json& all = record["AllTimeWindows"];
        for (const auto& [key, window] : timeWindows) appendTimeWindow(all, key, window);
        debugJson = recordText(record);
    } catch (const std::exception&) {
        Kv_1_1::String message(L"Invalid json: ");
        jsonToString(message, Json::Value(json));
        AMBULA_THROW_AS(functionName<B>("ChunkBasedBundler"), message);
    }
}

template <class B>
ChunkBasedBundler<B>::ChunkBasedBundler(ChunkBasedBundler&& other)
    : BundlerBase(other), timeWindows(other.timeWindows), costFunctionsByTarget(other.costFunctionsByTarget),
      debugJson(std::move(other.debugJson)), preBundle(other.preBundle) {}

template <class B>
ChunkBasedBundler<B>::~ChunkBasedBundler() = default;

template <class B>
std::shared_ptr<typename ChunkBasedBundler<B>::ChunkBundler> ChunkBasedBundler<B>::createChunkBundler(
    const std::vector<const BundlerCostFunction*>& costFunctions_, const std::vector<TimeWindow>& windows,
    const BundlerVariables& variables_, const std::string& stepRecord, const FixVariablesHook& hook,
    bool keepAllUntargeted) {
    const WindowIndex index(windows);
    std::vector<const BundlerCostFunction*> selected;
    TargetIds targets;
    for (const BundlerCostFunction* term : costFunctions_) {
        const bool take = (keepAllUntargeted && term->getTargetType() == TargetType::None) ||
                          term->getTimeSet().empty() || index.observes(*term);
        if (!take) continue;
        selected.push_back(term);
        targets[term->getTargetType()].insert(term->getTargetId());
    }
    return std::make_shared<ChunkBundler>(selected, variables_, stepRecord, windows, targets, hook);
}

template <class B>
std::map<long long, std::shared_ptr<typename ChunkBasedBundler<B>::ChunkBundler>>
ChunkBasedBundler<B>::createChunkBundlers() const {
    std::map<int64, std::shared_ptr<ChunkBundler>> chunks;
    for (const auto& [key, window] : timeWindows) chunks.emplace(key, createChunkBundler(key, window));
    if (chunks.empty())
        AMBULA_THROW_AS(functionName<B>("createChunkBundlers"), Kv_1_1::String(L"No time window added."));
    return chunks;
}

template <class B>
std::shared_ptr<typename ChunkBasedBundler<B>::ChunkBundler> ChunkBasedBundler<B>::createChunkBundler(
    int64 key, const TimeWindow& window) const {
    nlohmann::json record = createStepRecord(debugJson, "ChunkBundle", key);
    appendTimeWindow(record["TimeWindows"], key, window);
    return createChunkBundler(costFunctions, {window}, variables, recordText(record), chunkHook(window.start), false);
}

template <class B>
std::size_t ChunkBasedBundler<B>::getTargetMeasurementsCount(const std::vector<TimeWindow>& windows, TargetType type,
                                                             int targetId, const double* cellSize) const {
    const WindowIndex index(windows);
    std::vector<const BundlerCostFunction*> measurements;
    for (const BundlerCostFunction* term : checkedAt(checkedAt(costFunctionsByTarget, type), targetId))
        if (term->getDevice() == Device::Quibo && term->getTargetType() == type && index.observes(*term))
            measurements.push_back(term);
    if (!cellSize) return measurements.size();

    // The lookup hands out non-const pose pointers but changes nothing.
    BundlerVariables& lookup = const_cast<BundlerVariables&>(variables);
    std::set<std::array<int, 3>> cells;
    for (const BundlerCostFunction* term : measurements)
        for (int64 t : term->getTimeSet()) {
            if (!index.contains(t)) continue;
            const BundlerVariables::InterpolationVariables at = lookup.getInterpolationVariables(t);
            if (!at.valid) continue;
            cells.insert(cellOf(at.lower.pose->translation, *cellSize));
            cells.insert(cellOf(at.upper.pose->translation, *cellSize));
        }
    return cells.size();
}

template <class B>
std::map<long long, typename ChunkBasedBundler<B>::TargetIds> ChunkBasedBundler<B>::getTargetsForChunks() const {
    // A negative minimum asks for no minimum (compared unsigned it would exceed every count).
    const std::size_t minimum =
        static_cast<std::size_t>(std::max(0, readOption(Options::ChunkBundler_MinObservationsPerTarget)));
    std::map<int64, TargetIds> assignment;
    for (const TargetType type : {TargetType::Plane, TargetType::Sphere}) {
        const auto byId = costFunctionsByTarget.find(type);
        if (byId == costFunctionsByTarget.end()) continue;
        for (const auto& entry : byId->second) {
            const int id = entry.first;
            std::size_t sum = 0;
            for (const auto& [key, window] : timeWindows) {
                if (sum > minimum) {
                    assignment[key][type].insert(id);
                    break;
                }
                const std::size_t count = getTargetMeasurementsCount({window}, type, id, nullptr);
                if (count > minimum) {
                    assignment[key][type].insert(id);
                    break;
                }
                sum += count;
            }
        }
    }
    return assignment;
}

template <class B>
bool ChunkBasedBundler<B>::bundle(std::shared_ptr<IProgress> progress, std::shared_ptr<Ux::ICancelInfo> cancel) {
    const StepSolver solve{progress, cancel, 1.0 / (2.0 * static_cast<double>(timeWindows.size()) + 6.0)};
    if (preBundle) {
        const PreBundleOutcome outcome = runPreBundle(solve);
        if (outcome == PreBundleOutcome::Failed) return false;
        if (outcome == PreBundleOutcome::CoveredRun) {
            if (progress) progress->setProgress(100.0);
            return true;
        }
    }
    std::map<int64, std::shared_ptr<ChunkBundler>> chunks;
    if (!solveChunks(chunks, solve)) return false;
    releaseFreedMemory();
    variables = mergeChunks(chunks, solve);
    if (!closeLoops(solve)) return false;
    // The steps' shares add up to the whole only with the pre-bundle, solved merges and three
    // passes; the caller's progress ends at 100 whichever ran.
    if (progress) progress->setProgress(100.0);
    return true;
}

template <class B>
typename ChunkBasedBundler<B>::PreBundleOutcome ChunkBasedBundler<B>::runPreBundle(const StepSolver& solve) {
    const int64 start = timeWindows.begin()->second.start;
    const int64 lastEnd = timeWindows.rbegin()->second.end;
    const int64 end = preBundleWindowEnd(variables.nodes, lastEnd);

    nlohmann::json record = createStepRecord(debugJson, "PreBundle", start);
    appendTimeWindow(record["TimeWindows"], start, TimeWindow(start, end));
    const std::shared_ptr<ChunkBundler> step = createChunkBundler(costFunctions, {TimeWindow(start, end)}, variables,
                                                                  recordText(record), preBundleHook(end), true);
    if (!solve(*step)) return PreBundleOutcome::Failed;

    if (end == lastEnd) {
        variables = step->getVariables();
        return PreBundleOutcome::CoveredRun;
    }
    // Only the device values carry over; the chunks start from the given poses and targets.
    variables.deviceParameters = step->getVariables().deviceParameters;
    variables.deviceTrafos = step->getVariables().deviceTrafos;
    return PreBundleOutcome::Continue;
}

template <class B>
bool ChunkBasedBundler<B>::solveChunks(std::map<int64, std::shared_ptr<ChunkBundler>>& chunks,
                                       const StepSolver& solve) {
    const int threads = solverThreadsPerChunk(timeWindows.size());

    // The loop runs over the chunks by index: over the map's iterators TBB's workers would
    // share and advance one iterator among themselves. Each chunk's copy of the variables is
    // made when its solve starts, so only the chunks being solved hold a whole copy.
    std::vector<std::pair<int64, TimeWindow>> windows(timeWindows.begin(), timeWindows.end());
    std::vector<std::shared_ptr<ChunkBundler>> solved(windows.size());

    // The first exception cancels the chunks not yet started and, once the running ones
    // have finished, leaves with its own type. parallelFor makes the hand-over of the chunks'
    // inputs and solved variables to the merge visible to race detectors.
    std::atomic<bool> failed{false};
    tbb::task_group_context context(tbb::task_group_context::bound);
    parallelFor(
        tbb::blocked_range<std::size_t>(0, windows.size(), 1),
        [this, &failed, &solve, &windows, &solved, threads](const tbb::blocked_range<std::size_t>& range) {
            for (std::size_t i = range.begin(); i != range.end(); ++i) {
                const auto& [key, window] = windows[i];
                std::shared_ptr<ChunkBundler> step = createChunkBundler(key, window);
                step->setSolverThreads(threads);
                if (!solve(*step)) failed.exchange(true);
                // The first chunk's variables start the merged solution, all of them; of the
                // others the merge takes the nodes of the chunk from its key on.
                if (i > 0) keepNodesForMerge(step->getVariables().nodes, key, window);
                solved[i] = std::move(step);
            }
        },
        context);
    for (std::size_t i = 0; i < windows.size(); ++i) chunks.emplace(windows[i].first, std::move(solved[i]));
    return !failed.load();
}

template <class B>
BundlerVariables ChunkBasedBundler<B>::mergeChunks(std::map<int64, std::shared_ptr<ChunkBundler>>& chunks,
                                                   const StepSolver& solve) const {
    // Terms of a target that comes back in a later, separate run of chunks wait for loop closing.
    const Classification classes = classifyCostFunctions(costFunctions, timeWindows);
    std::vector<const BundlerCostFunction*> mergeTerms;
    for (const BundlerCostFunction* term : costFunctions) {
        const auto found = classes.find(term);
        if (found != classes.end() && found->second != InLaterRun) mergeTerms.push_back(term);
    }
    const std::map<int64, TargetIds> assignment = getTargetsForChunks();

    // The node times of the merge terms, in time order: each merge takes the terms that observe
    // its windows, which are those of the merge before and the current chunk's window; and
    // those of the terms of planes and spheres, for the nodes a merge frees around them.
    std::vector<std::pair<int64, std::size_t>> termTimes;
    std::vector<TargetObservation> observations;
    std::vector<char> selectedTerms(mergeTerms.size(), 0);
    TargetIds selectedTargets;
    const auto take = [&](std::size_t i) {
        if (selectedTerms[i]) return;
        selectedTerms[i] = 1;
        selectedTargets[mergeTerms[i]->getTargetType()].insert(mergeTerms[i]->getTargetId());
    };
    for (std::size_t i = 0; i < mergeTerms.size(); ++i) {
        const BundlerCostFunction& term = *mergeTerms[i];
        const std::set<int64>& times = term.getTimeSet();
        if (times.empty()) take(i);
        const bool target = term.getTargetType() == TargetType::Plane || term.getTargetType() == TargetType::Sphere;
        for (const int64 t : times) {
            termTimes.emplace_back(t, i);
            if (target) observations.push_back({t, term.getTargetType(), term.getTargetId()});
        }
    }
    std::sort(termTimes.begin(), termTimes.end());
    std::stable_sort(observations.begin(), observations.end(),
                     [](const TargetObservation& a, const TargetObservation& b) { return a.time < b.time; });
    std::size_t windowsTaken = 0;

    std::set<int64> ends;
    std::size_t endsNodeCount = 0;
    // Each chunk's solver is released once it is merged.
    std::shared_ptr<ChunkBundler> accumulator = std::move(chunks.begin()->second);
    for (auto chunk = std::next(chunks.begin()); chunk != chunks.end(); ++chunk) {
        const int64 key = chunk->first;
        const ChunkBundler& current = *chunk->second;

        TargetIds earlierTargets;
        for (auto a = assignment.begin(); a != assignment.lower_bound(key); ++a)
            uniteTargets(a->second, earlierTargets);
        // A chunk to which no target is assigned brings no targets of its own.
        const auto assigned = assignment.find(key);
        const TargetIds currentTargets = assigned == assignment.end() ? TargetIds() : assigned->second;

        // Up to the key the merged solution rules; from the key on, the aligned chunk's.
        BundlerVariables merged = accumulator->getVariables();
        BundlerVariables aligned = current.getVariables();
        transformVariables(aligned, chunkAlignment(merged, aligned, key));
        const TimeWindow& currentWindow = current.getTimeWindows().front();
        const TimeWindow taken(key, currentWindow.end);
        for (const auto& [t, pose] : aligned.nodes)
            if (taken.contains(t)) merged.nodes[t] = pose;

        merged.unpackSetsOfTargets();
        // A target is assigned to the chunk after those whose measurements together make up the
        // minimum, which may never observe it: the chunk's value of it is then its unsolved
        // start, only moved by the alignment. Taken over, it would pull the whole set of the
        // current targets through the target's observations on the held nodes. Such a target
        // keeps the merged value, which the merges of the chunks that observed it solved.
        for (const auto& [type, ids] : currentTargets) {
            const auto observed = current.getTargets().find(type);
            for (int id : ids) {
                if (observed == current.getTargets().end() || observed->second.count(id) == 0) continue;
                if (type == TargetType::Plane) merged.planes[id] = checkedAt(aligned.planes, id);
                else if (type == TargetType::Sphere) merged.spheres[id] = checkedAt(aligned.spheres, id);
            }
        }
        const std::vector<int> setIds = merged.packSetsOfTargets({earlierTargets, currentTargets});

        std::vector<TimeWindow> windows = accumulator->getTimeWindows();
        windows.push_back(currentWindow);
        const double overlap = readOption(Options::ChunkBundler_TemporalOverlap);
        nlohmann::json record = createStepRecord(debugJson, "MergeBundle", key);
        nlohmann::json& recordWindows = record["TimeWindows"];
        for (std::size_t i = 0; i < windows.size(); ++i)
            appendTimeWindow(recordWindows, i + 1 < windows.size() ? -1 : key, windows[i]);

        // The merge terms that observe a merge window, in their order, and their targets: each
        // window's terms are taken once.
        for (; windowsTaken < windows.size(); ++windowsTaken) {
            const TimeWindow& w = windows[windowsTaken];
            if (!(w.start < w.end)) continue;
            const auto from =
                std::lower_bound(termTimes.begin(), termTimes.end(), std::make_pair(w.start, std::size_t{0}));
            for (auto at = from; at != termTimes.end() && at->first < w.end; ++at) take(at->second);
        }
        std::vector<const BundlerCostFunction*> selected;
        for (std::size_t i = 0; i < mergeTerms.size(); ++i)
            if (selectedTerms[i]) selected.push_back(mergeTerms[i]);

        // A merge only inserts nodes: the end times change only with the number of nodes.
        if (ends.empty() || endsNodeCount != merged.nodes.size()) {
            ends = merged.getTrajectoryWindowsEndTimes();
            endsNodeCount = merged.nodes.size();
        }
        auto free = std::make_shared<const std::vector<int64>>(
            mergeFreeNodes(windows, current.getTargets(), currentWindow, overlap, ends, observations, merged.nodes));
        auto next = std::make_shared<ChunkBundler>(selected, merged, recordText(record), windows, selectedTargets,
                                                   mergeHook(setIds, free));
        // Only the free nodes are registered: a merge's set-up and change rule follow the window.
        next->setMovingNodes(free);
        // The merged part is held, but the device parameters are free: the terms over the
        // merged part that only a device parameter moves are solved as one quadratic term.
        next->setFoldHeldAffineTerms(true);
        // Fast bundling keeps the rigid alignment alone.
        if (!readOption(Options::ChunkBundler_FastBundling) && !solve(*next))
            AMBULA_THROW_AS(functionName<B>("bundle"), Kv_1_1::String(L"Error bundling."));
        accumulator = std::move(next);
        chunk->second.reset();
    }
    BundlerVariables result = accumulator->getVariables();
    result.unpackSetsOfTargets();
    return result;
}

template <class B>
bool ChunkBasedBundler<B>::closeLoops(const StepSolver& solve) {
    // The loop-closing nodes sit at the chunk borders within the run, but not within a
    // stop: there a loop-closing node would separate the stop's start from its
    // representing node, and the stop's terms could not be placed on the packed nodes.
    std::set<int64> times;
    std::vector<TimeWindow> allWindows;
    if (!variables.nodes.empty()) {
        const TimeWindow run(variables.nodes.begin()->first, variables.nodes.rbegin()->first);
        for (const auto& [key, window] : timeWindows)
            for (const int64 t : {key, window.start, window.end})
                if (run.contains(t) && !variables.findAnchorSection(t)) times.insert(t);
    }
    for (const auto& entry : timeWindows) allWindows.push_back(entry.second);

    // Packing works on copies: however a pass ends, the variables never stay packed.
    const auto packed = [this, &times] {
        BundlerVariables copy = variables;
        copy.packLoopClosingNodes(times);
        return copy;
    };
    // The loop-closing terms: those that find their blocks on the packed trajectory.
    // Refining the unpacked nodes with the targets held takes every term that finds its
    // blocks on them: the target observations of a stop at the end of the run, which cannot
    // be placed on the packed trajectory (without them the stop's node would follow the few
    // observations around it), and the node-to-node terms, without which two neighbouring
    // nodes that only observations between them tie together are free to move apart.
    std::vector<const BundlerCostFunction*> loopTerms;
    std::vector<const BundlerCostFunction*> refineTerms;
    {
        BundlerVariables copy = packed();
        for (const BundlerCostFunction* term : costFunctions) {
            if (!term->getVariables(copy).empty()) loopTerms.push_back(term);
            if (!term->getVariables(variables).empty()) refineTerms.push_back(term);
        }
    }

    for (int pass = 0; pass < readOption(Options::ChunkBundler_LoopClosingIterations); ++pass) {
        // Each pass builds a problem over the whole run: what the step before freed is handed
        // back first, so that it does not stay resident beside the new problem.
        releaseFreedMemory();
        const std::shared_ptr<ChunkBundler> loopClosing = createChunkBundler(
            loopTerms, allWindows, packed(), recordText(createStepRecord(debugJson, "LoopClosingBundle", pass)),
            loopClosingHook(), false);
        if (!solve(*loopClosing)) return false;
        variables = loopClosing->getVariables();
        variables.unpackSetsOfTargets();
        variables.unpackLoopClosingNodes();

        // Read so that the options list it; the passes remove no term.
        (void)readOption(Options::ChunkBundler_PointToTargetOutlierThreshold);

        releaseFreedMemory();
        const std::shared_ptr<ChunkBundler> fixTargetsNodes = createChunkBundler(
            refineTerms, allWindows, variables, recordText(createStepRecord(debugJson, "FixTargetsNodesBundle", pass)),
            fixTargetsNodesHook(), false);
        if (!solve(*fixTargetsNodes)) return false;
        variables = fixTargetsNodes->getVariables();
    }
    return true;
}

template class ChunkBasedBundler<Bundler>;
template class ChunkBasedBundler<BundlerZTranslation>;

}  // namespace Ux::Ambula
