#pragma once
// Bookkeeping of the chunk-based bundler over terms, targets and step records: the index
// of terms by target, the classification of terms for the merge, the union of target
// sets, the rigid move of a variable set, and the JSON step records that name each solve.

#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ambula/bundler/BundlerCostFunction.h"
#include "ambula/bundler/BundlerVariables.h"
#include "ambula/foundation/Time.h"
#include "ambula/foundation/TrafoT.h"
#include "data/Device.h"
#include "data/TimeWindow.h"

namespace Ux::Ambula::ChunkBundling {

using TargetIds = std::map<TargetType, std::set<int>>;
using CostFunctionsByTarget = std::map<TargetType, std::map<int, std::set<const BundlerCostFunction*>>>;

// Values of the merge classification.
enum MergeClass : int {
    InFirstRun = 0,     // the term's earliest time lies in the first run of consecutive chunks of its target
    InLaterRun = 1,     // it lies in a later chunk of its target: left to the loop-closing passes
    OutsideChunks = 2,  // a term without a target whose earliest time lies in no chunk (or that has none)
};
using Classification = std::map<const BundlerCostFunction*, int>;

// The step record: the base text (an object) with "Type" and "OuterIteration" set and
// "Identifier" extended by "_<type>_<outerIteration>". A base without a string
// "Identifier" fails with the JSON library's type error.
nlohmann::json createStepRecord(const std::string& base, const std::string& type, int64 outerIteration);
// Appends [key, start, end] to the array (a null value becomes an array).
void appendTimeWindow(nlohmann::json& array, int64 key, const TimeWindow& window);
// Compact text, object members in key order, non-ASCII characters as they are.
std::string recordText(const nlohmann::json& record);

// Every term by target type and target id (terms without a target under TargetType::None).
CostFunctionsByTarget indexCostFunctionsByTarget(const std::vector<const BundlerCostFunction*>& costFunctions);

// The merge class of every term that has one. Terms with a target whose earliest time lies
// in no chunk, and terms with a target but no times, get no entry.
Classification classifyCostFunctions(const std::vector<const BundlerCostFunction*>& costFunctions,
                                     const std::map<int64, TimeWindow>& chunks);

// Inserts every id of source into destination's set of its type.
void uniteTargets(const TargetIds& source, TargetIds& destination);

// Moves the nodes, free planes and free spheres rigidly by T (node poses become T P).
// Device values, shared planes and anchors stay. Fails on packed variables and on
// variables that hold sets of targets.
void transformVariables(BundlerVariables& variables, const TrafoT<double>& T);

// Keeps of a solved chunk's nodes those its merge reads: the nodes it takes over (from the
// key to the window's end) and the neighbours that place the key on the trajectory. Kept are
// the last node at or before the earlier of key and window start through the first node
// after the later of key and window end (the ends of the map where there is none), so an
// interpolation at the key finds the same nodes, the same last node and the same stop as in
// the whole set.
void keepNodesForMerge(std::map<int64, TrafoT<double>>& nodes, int64 key, const TimeWindow& window);

// A node time of a term of a plane or a sphere.
struct TargetObservation {
    int64 time;
    TargetType type;
    int id;
};

// The nodes that a merge frees, in time order; it holds every other node. Free are the nodes
// within the current window widened by `overlap` seconds on both sides, and, wherever they
// lie, the nodes that bound an observation of a current target in the merge windows: for an
// observation at t (start <= t < end of a window), the smallest of the end times `ends`
// (BundlerVariables::getTrajectoryWindowsEndTimes) not less than t, unless it is the
// smallest. Of either, the nodes that a merge window before the last holds are not free.
// `observations` in time order; only the nodes' times are read.
std::vector<int64> mergeFreeNodes(const std::vector<TimeWindow>& mergeWindows, const TargetIds& currentTargets,
                                  const TimeWindow& currentWindow, double overlap, const std::set<int64>& ends,
                                  const std::vector<TargetObservation>& observations,
                                  const std::map<int64, TrafoT<double>>& nodes);

}  // namespace Ux::Ambula::ChunkBundling
