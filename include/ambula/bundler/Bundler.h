#pragma once
// BundlerBase: the interface of every bundler, with its own copy of the variables and the
// term pointers (the terms stay owned by their BundlingProblem, which must outlive the
// bundler). Bundler: the whole-problem solver. Each bundle() builds a fresh Ceres problem
// from the current variables: parameter blocks, constant blocks, local parameterizations,
// the pose-interpolation cache, one residual block per term, the elimination ordering and
// the iteration callbacks, then solves and leaves the adjusted values in `variables`.

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <ceres/ceres.h>

#include "ambula/bundler/BundlerCostFunction.h"
#include "ambula/bundler/BundlerVariables.h"
#include "core/CancelInfo.h"
#include "core/Progress.h"

namespace Ux::Ambula {

class BundlerBase {
public:
    BundlerBase(const std::vector<const BundlerCostFunction*>& costFunctions, const BundlerVariables& variables);
    virtual ~BundlerBase();

    // Solves; true on a usable solution. Either pointer may be empty.
    virtual bool bundle(std::shared_ptr<IProgress> progress, std::shared_ptr<Ux::ICancelInfo> cancel) = 0;

    // The bundler's variables: the adjusted values after a solve.
    const BundlerVariables& getVariables() const { return variables; }
    BundlerVariables& getVariables() { return variables; }
    const std::vector<const BundlerCostFunction*>& getCostFunctions() const { return costFunctions; }

protected:
    std::vector<const BundlerCostFunction*> costFunctions;
    BundlerVariables variables;
};

class Bundler : public BundlerBase {
public:
    // The host's hook to watch every solver iteration of every solve.
    class BundlerDebug {
    public:
        // The key under which the chunk-based bundler's step records carry the run's identifier.
        static const std::string identifier;
        virtual void iterationFinished(const std::string& bundleIdentifierJson, long long iteration,
                                       const BundlerVariables& variables) = 0;

    protected:
        ~BundlerDebug() = default;
    };

    // Set by the host to switch the hook on for later solves; the library never owns it.
    // Solves read it between iterations, also from several threads at once.
    static std::atomic<BundlerDebug*> debugCallback;

    Bundler(const std::vector<const BundlerCostFunction*>& costFunctions, const BundlerVariables& variables,
            const std::string& bundleIdentifierJson);
    ~Bundler() override;

    // True on a usable solution (converged, iteration limit, or ended by the trajectory
    // no longer changing); throws "Error during solving." when cancelled or failed.
    bool bundle(std::shared_ptr<IProgress> progress, std::shared_ptr<Ux::ICancelInfo> cancel) override;

    const std::string& getBundleIdentifierJson() const { return bundleIdentifierJson; }
    const ceres::Solver::Options& getSolverOptions() const { return *solverOptions; }
    // The summary of the last solve.
    const ceres::Solver::Summary& getSummary() const { return summary; }

protected:
    void addVariablesToProblem(ceres::Problem& problem);
    virtual void fixConstantVariables(ceres::Problem& problem);
    virtual void setVariableParametrizations(ceres::Problem& problem);
    static std::shared_ptr<ceres::ParameterBlockOrdering> createParameterBlockOrdering(BundlerVariables& variables);
    // The number of threads of later solves (at least 1; all hardware threads by default),
    // for callers that run several solves at the same time.
    void setSolverThreads(int threads) { solverOptions->num_threads = std::max(1, threads); }
    // Whether later solves fold the terms that are affine in their last block, whose other
    // blocks are all held and which have no loss, into one exact quadratic term per such
    // block (off by default). For steps that hold most of a long run but free a parameter
    // that terms all along the run share.
    void setFoldHeldAffineTerms(bool fold) { foldHeldAffineTerms = fold; }
    // Limits later solves to the nodes at these times (increasing) and the first node: only
    // they are registered with the problem, with the blocks of every other kind, and only they
    // are watched by the trajectory-change rule; every other node that a term uses is held.
    // For steps that move a short stretch of a long run, so that setting the problem up and
    // watching it follow that stretch. The caller's fixing must hold or free only these nodes.
    // Null (the default): every node.
    void setMovingNodes(std::shared_ptr<const std::vector<BundlerVariables::int64>> times) {
        movingNodes = std::move(times);
    }

    // Plane parameterization of every free plane (and of the shared planes when asked).
    void setPlaneParametrizations(ceres::Problem& problem, bool sharedPlanesToo);
    void setSetOfTargetsParametrizations(ceres::Problem& problem);
    void setDeviceParametrizations(ceres::Problem& problem);
    // Calls f with every pose variable of the trajectory in time order: the node poses, or
    // the loop-closing poses while the nodes are packed.
    // While a solve registers only the moving nodes, only those (see registeredNodes).
    template <class F>
    void forEachTrajectoryPose(F f) {
        if (variables.nodes.empty())
            for (auto& entry : variables.loopClosingNodes) f(entry.second.pose);
        else if (restrictingNodes)
            for (const auto& entry : registeredNodes()) f(*entry.second);
        else
            for (auto& entry : variables.nodes) f(entry.second);
    }
    // While a solve registers only the moving nodes: the first node and the moving nodes that
    // the variables hold, in time order. Empty otherwise.
    std::vector<std::pair<BundlerVariables::int64, TrafoT<double>*>> registeredNodes();

private:
    std::unique_ptr<ceres::Solver::Options> solverOptions;
    std::string bundleIdentifierJson;
    ceres::Solver::Summary summary;
    bool foldHeldAffineTerms = false;
    std::shared_ptr<const std::vector<BundlerVariables::int64>> movingNodes;
    // Whether the solve being set up registers only the moving nodes: set by bundle, for the
    // solves with nodes and without elimination groups (whose ordering names every node).
    bool restrictingNodes = false;
};

}  // namespace Ux::Ambula
