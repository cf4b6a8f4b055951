#pragma once
// ChunkBasedBundler<B>: solves one bundle adjustment in temporal chunks instead of as one
// Ceres problem. bundle() runs four phases:
//   1. pre-bundle (optional): the whole run with the target observations of its first
//      metres of travel, to settle the device transforms and parameters;
//   2. chunks: every chunk solved by itself over the terms that observe its window, all
//      chunks at the same time;
//   3. merge: the chunk solutions joined one after the other, each rigidly aligned at the
//      chunk key and followed by a solve over the joint;
//   4. loop closing: passes over the whole trajectory with the nodes packed into
//      loop-closing nodes at the chunk borders, each followed by a solve of the unpacked
//      nodes with targets and device values held.
// Every step is solved by a ChunkBundler: B's solve with the step's own terms, windows,
// copy of the variables, fixing hook and step record (a JSON text handed to the host's
// Bundler::BundlerDebug hook). Instantiated for B = Bundler and B = BundlerZTranslation.
//
// The terms must outlive the bundler and every ChunkBundler made from it.

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <ceres/ceres.h>

#include "ambula/bundler/Bundler.h"
#include "ambula/bundler/BundlerZTranslation.h"
#include "ambula/foundation/Time.h"
#include "data/Device.h"
#include "data/TimeWindow.h"

namespace Ux::Ambula {

template <class B>
class ChunkBasedBundler : public BundlerBase {
public:
    using int64 = Ux::Ambula::int64;
    // Extra fixing of parameter blocks, called with a step's problem and the step's own
    // variables after B's fixing; later calls win.
    using FixVariablesHook = std::function<void(ceres::Problem&, BundlerVariables&)>;
    using TargetIds = std::map<TargetType, std::set<int>>;

    // The solver of one step (a chunk, the pre-bundle, a merge or a loop-closing pass).
    class ChunkBundler : public B {
    public:
        ChunkBundler(const std::vector<const BundlerCostFunction*>& costFunctions, const BundlerVariables& variables,
                     const std::string& stepRecord, const std::vector<TimeWindow>& timeWindows,
                     const TargetIds& targets, const FixVariablesHook& fixVariablesHook);

        // The windows of this step, in the order given.
        const std::vector<TimeWindow>& getTimeWindows() const { return timeWindows; }
        // Target ids of the selected terms by target type (TargetType::None: terms without
        // a target).
        const TargetIds& getTargets() const { return targets; }

        using B::setFoldHeldAffineTerms;
        using B::setMovingNodes;
        using B::setSolverThreads;

    protected:
        // B's fixing, then the hook.
        void fixConstantVariables(ceres::Problem& problem) override;

    private:
        std::vector<TimeWindow> timeWindows;
        TargetIds targets;
        FixVariablesHook fixVariablesHook;
    };

    // timeWindows: chunk key (the time at which the chunk is joined to the chunks before
    // it) to the chunk's window; chunk order is key order and the starts must not
    // decrease. json: the host's step-record base, an object (or null) with a string
    // member "Identifier".
    ChunkBasedBundler(const std::vector<const BundlerCostFunction*>& costFunctions, const BundlerVariables& variables,
                      const std::string& json, std::map<int64, TimeWindow> timeWindows, bool preBundle);
    ChunkBasedBundler(const ChunkBasedBundler& other) = default;
    ChunkBasedBundler(ChunkBasedBundler&& other);
    ~ChunkBasedBundler() override;

    // True when every phase ran; false when a step solver reported false. A step that
    // throws ends bundle with its exception. Either way the variables hold what the steps
    // before the failing one left (the chunks and merges change them only as a whole),
    // never a packed trajectory.
    bool bundle(std::shared_ptr<IProgress> progress, std::shared_ptr<Ux::ICancelInfo> cancel) override;

    // The host's text with "AllTimeWindows" appended: the base of every step record.
    const std::string& getDebugJson() const { return debugJson; }

protected:
    // Selects the terms that observe one of the windows (start <= t < end), the terms
    // without node times and, when keepAllUntargeted is set, every term without a target.
    static std::shared_ptr<ChunkBundler> createChunkBundler(
        const std::vector<const BundlerCostFunction*>& costFunctions, const std::vector<TimeWindow>& windows,
        const BundlerVariables& variables, const std::string& stepRecord, const FixVariablesHook& hook,
        bool keepAllUntargeted);
    // One step solver per chunk, keyed by the chunk key.
    std::map<int64, std::shared_ptr<ChunkBundler>> createChunkBundlers() const;
    // The step solver of the chunk with this key and window.
    std::shared_ptr<ChunkBundler> createChunkBundler(int64 key, const TimeWindow& window) const;
    // The scanner's (Device::Quibo) observations of the target within the windows; with a
    // cell size, the number of distinct cells of size cellSize that the border nodes of
    // those observations occupy.
    std::size_t getTargetMeasurementsCount(const std::vector<TimeWindow>& windows, TargetType type, int targetId,
                                           const double* cellSize) const;
    // Every plane and sphere target to the first chunk that alone holds more than
    // "ChunkBundler_MinObservationsPerTarget" of its measurements, or else to the chunk
    // after those whose measurements together first exceed it; chunks without a target
    // have no entry.
    std::map<int64, TargetIds> getTargetsForChunks() const;

private:
    struct StepSolver;
    enum class PreBundleOutcome { Failed, CoveredRun, Continue };

    // The phases of bundle, in order.
    PreBundleOutcome runPreBundle(const StepSolver& solve);
    // Makes each chunk's solver when its solve starts and fills `chunks` with the solved ones;
    // of every chunk but the first only the nodes that its merge reads stay.
    bool solveChunks(std::map<int64, std::shared_ptr<ChunkBundler>>& chunks, const StepSolver& solve);
    // Releases each chunk's solver once it is merged.
    BundlerVariables mergeChunks(std::map<int64, std::shared_ptr<ChunkBundler>>& chunks, const StepSolver& solve) const;
    bool closeLoops(const StepSolver& solve);

    std::map<int64, TimeWindow> timeWindows;
    std::map<TargetType, std::map<int, std::set<const BundlerCostFunction*>>> costFunctionsByTarget;
    std::string debugJson;
    bool preBundle;
};

extern template class ChunkBasedBundler<Bundler>;
extern template class ChunkBasedBundler<BundlerZTranslation>;

}  // namespace Ux::Ambula
