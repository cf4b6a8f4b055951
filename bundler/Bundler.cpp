#include "ambula/bundler/Bundler.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "AheadEvaluation.h"
#include "Parameterizations.h"
#include "PoseBlocks.h"
#include "ambula/bundler/BundlerIterationCallbacks.h"
#include "ambula/bundler/BundlerVariablesCache.h"
#include "ambula/foundation/CheckedLookup.h"
#include "ambula/foundation/InternalError.h"
#include "ambula/foundation/OptionKeys.h"
#include "ambula/foundation/ParallelFor.h"
#include "ambula/foundation/ThreadCount.h"

namespace Ux::Ambula {

namespace {

// Hands every iteration to the host's debug hook while one is set.
class BundlerDebugCallback : public ceres::IterationCallback {
public:
    BundlerDebugCallback(const std::string& identifier, const BundlerVariables& variables)
        : identifier_(identifier), variables_(variables) {}
    ceres::CallbackReturnType operator()(const ceres::IterationSummary& summary) override {
        if (Bundler::BundlerDebug* hook = Bundler::debugCallback.load())
            hook->iterationFinished(identifier_, static_cast<long long>(summary.iteration), variables_);
        return ceres::SOLVER_CONTINUE;
    }

private:
    const std::string& identifier_;
    const BundlerVariables& variables_;
};

// Per node in time order: whether the solve can move it, that is whether its translation or
// its rotation enters a residual of the problem and is not held. A chunk's solve carries the
// whole trajectory but moves only its window; a merge holds what is merged already.
std::vector<bool> movableNodes(const ceres::Problem& problem, BundlerVariables& variables) {
    std::vector<ceres::ResidualBlockId> residuals;
    problem.GetResidualBlocks(&residuals);
    std::unordered_set<const double*> used;
    std::vector<double*> blocks;
    for (const ceres::ResidualBlockId residual : residuals) {
        problem.GetParameterBlocksForResidualBlock(residual, &blocks);
        used.insert(blocks.begin(), blocks.end());
    }
    const auto movable = [&](const double* block) {
        return used.count(block) != 0 && !problem.IsParameterBlockConstant(block);
    };
    std::vector<bool> flags;
    flags.reserve(variables.nodes.size());
    for (auto& [time, pose] : variables.nodes)
        flags.push_back(movable(translationBlock(pose)) || movable(rotationBlock(pose)));
    return flags;
}

// How a term enters a problem: not at all (every block held, or no blocks), as itself, or
// folded into the quadratic term of its last block (every other block held).
enum class TermUse : char { Held, Added, Folded };

// How each term enters the problem. A block the problem does not hold yet counts as free,
// or, with `unregisteredHeld`, as held (the problem then holds it once a term brings it in).
// A term's `addToProblem` adds nothing for a held term, and adding the others changes no
// answer (they register their new blocks as free), so the terms are looked at all at once,
// on all threads: the getters only read the variables and the problem. A getter that fails
// counts as added, so that its error comes when the term is added, in the terms' order.
// With `fold`, terms affine in their last block, without loss, and with only that block
// free are folded.
std::vector<TermUse> termUses(const std::vector<const BundlerCostFunction*>& terms, const ceres::Problem& problem,
                              BundlerVariables& variables, bool fold, bool unregisteredHeld) {
    std::vector<TermUse> uses(terms.size(), TermUse::Added);
    parallelFor(std::size_t{0}, terms.size(), [&](std::size_t i) {
        try {
            const std::vector<double*> blocks = terms[i]->getVariables(variables);
            const auto free = [&problem, unregisteredHeld](double* b) {
                if (BundlerVariables::isPlaceholderBlock(b)) return false;
                return problem.HasParameterBlock(b) ? !problem.IsParameterBlockConstant(b) : !unregisteredHeld;
            };
            if (std::none_of(blocks.begin(), blocks.end(), free)) uses[i] = TermUse::Held;
            else if (fold && terms[i]->isAffineInLastBlock() && !terms[i]->getLossFunction() &&
                     problem.HasParameterBlock(blocks.back()) && problem.ParameterBlockSize(blocks.back()) == 1 &&
                     std::none_of(blocks.begin(), std::prev(blocks.end()), free))
                uses[i] = TermUse::Folded;
        } catch (...) {
            uses[i] = TermUse::Added;
        }
    });
    return uses;
}

// The summed squares of residuals affine in one value g, evaluated at g0:
// sum |r_i + J_i (g - g0)|^2 = A + 2 B d + C d^2 with d = g - g0. Two residuals carry it:
// sqrt(C) d + B / sqrt(C) and the constant sqrt(A - B^2 / C) (not negative but for rounding).
class FoldedAffineCostFunction final : public ceres::SizedCostFunction<2, 1> {
public:
    FoldedAffineCostFunction(double g0, double A, double B, double C) : g0_(g0) {
        if (C > 0.0) {
            slope_ = std::sqrt(C);
            offset_ = B / slope_;
            rest_ = std::sqrt(std::max(0.0, A - B * B / C));
        } else {
            rest_ = std::sqrt(std::max(0.0, A));
        }
    }

    bool Evaluate(double const* const* parameters, double* residuals, double** jacobians) const override {
        residuals[0] = slope_ * (parameters[0][0] - g0_) + offset_;
        residuals[1] = rest_;
        if (jacobians && jacobians[0]) {
            jacobians[0][0] = slope_;
            jacobians[0][1] = 0.0;
        }
        return true;
    }

private:
    double g0_;
    double slope_ = 0.0;
    double offset_ = 0.0;
    double rest_ = 0.0;
};

// Adds the folded terms: one quadratic term per last block, from every term's residuals and
// derivatives at the current values (made and evaluated on all threads, summed in the terms'
// order, so the sums do not depend on the threads). A term whose evaluation fails is added
// as itself.
void addFoldedTerms(ceres::Problem& problem, BundlerVariables& variables, const BundlerVariablesCache* cache,
                    const std::vector<const BundlerCostFunction*>& terms) {
    struct Folded {
        std::vector<double*> blocks;
        std::unique_ptr<ceres::CostFunction> cost;
        double A = 0.0, B = 0.0, C = 0.0;
        bool evaluated = false;
    };
    std::vector<Folded> folded(terms.size());
    parallelFor(std::size_t{0}, folded.size(), [&](std::size_t i) {
        Folded& f = folded[i];
        std::vector<double> residuals, derivatives;
        try {
            f.blocks = terms[i]->getVariables(variables);
            f.cost.reset(terms[i]->createCostFunction(variables, cache));
            const std::size_t n = static_cast<std::size_t>(f.cost->num_residuals());
            residuals.assign(n, 0.0);
            derivatives.assign(n, 0.0);
            std::vector<double*> jacobians(f.blocks.size(), nullptr);
            jacobians.back() = derivatives.data();
            f.evaluated = f.cost->Evaluate(f.blocks.data(), residuals.data(), jacobians.data());
        } catch (...) {
            f.evaluated = false;
        }
        const std::size_t n = residuals.size();
        for (std::size_t k = 0; k < n; ++k) {
            f.A += residuals[k] * residuals[k];
            f.B += residuals[k] * derivatives[k];
            f.C += derivatives[k] * derivatives[k];
        }
        f.evaluated = f.evaluated && std::isfinite(f.A) && std::isfinite(f.B) && std::isfinite(f.C);
    });
    std::map<double*, std::array<double, 3>> sums;  // by block; the block's order is the terms'
    std::vector<double*> order;
    for (std::size_t i = 0; i < terms.size(); ++i) {
        Folded& f = folded[i];
        if (!f.evaluated) {
            terms[i]->addToProblem(problem, variables, cache);
            continue;
        }
        const auto [at, inserted] = sums.try_emplace(f.blocks.back(), std::array<double, 3>{0.0, 0.0, 0.0});
        if (inserted) order.push_back(f.blocks.back());
        at->second[0] += f.A;
        at->second[1] += f.B;
        at->second[2] += f.C;
    }
    for (double* block : order) {
        const std::array<double, 3>& sum = sums.at(block);
        problem.AddResidualBlock(new FoldedAffineCostFunction(block[0], sum[0], sum[1], sum[2]), nullptr, block);
    }
}

// Local parameterizations are what the parameterizations of this bundler are made of.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

using NodeList = std::vector<std::pair<BundlerVariables::int64, TrafoT<double>*>>;

// Calls f(block, size) for every parameter block of the variables, in the order in which
// the problem registers them; with `nodes`, of those nodes only.
template <class F>
void forEachVariableBlock(BundlerVariables& variables, F f, const NodeList* nodes = nullptr) {
    auto pose = [&f](TrafoT<double>& p) {
        f(rotationBlock(p), 4);
        f(translationBlock(p), 3);
    };
    if (nodes)
        for (const auto& entry : *nodes) pose(*entry.second);
    else
        for (auto& entry : variables.nodes) pose(entry.second);
    for (auto& entry : variables.deviceTrafos) pose(entry.second);
    for (auto& entry : variables.deviceParameters)
        if (!entry.second.empty()) f(entry.second.data(), static_cast<int>(entry.second.size()));
    for (auto& entry : variables.planes) f(entry.second.data(), 4);
    for (auto& entry : variables.sharedPlanes) f(entry.second.data(), 4);
    for (auto& entry : variables.setsOfTargets) pose(entry.second.pose);
    for (auto& entry : variables.loopClosingNodes) pose(entry.second.pose);
    for (auto& entry : variables.spheres) {
        f(entry.second.center.data(), 3);
        f(&entry.second.radius, 1);
    }
}

// Deletes the cost functions and parameterizations of a problem that owns none of them
// (a staged problem whose build failed before they were handed on).
void deleteStagedObjects(const ceres::Problem& staged) {
    std::vector<ceres::ResidualBlockId> residuals;
    staged.GetResidualBlocks(&residuals);
    std::set<const ceres::CostFunction*> costs;
    for (ceres::ResidualBlockId id : residuals) costs.insert(staged.GetCostFunctionForResidualBlock(id));
    for (const ceres::CostFunction* cost : costs) delete cost;
    std::vector<double*> blocks;
    staged.GetParameterBlocks(&blocks);
    std::set<const ceres::LocalParameterization*> parameterizations;
    std::set<const ceres::Manifold*> manifolds;
    for (double* block : blocks) {
        if (const ceres::LocalParameterization* p = staged.GetParameterization(block)) parameterizations.insert(p);
        else if (const ceres::Manifold* m = staged.GetManifold(block)) manifolds.insert(m);
    }
    for (const ceres::LocalParameterization* p : parameterizations) delete p;
    for (const ceres::Manifold* m : manifolds) delete m;
}

// A problem moved from a staged one, built on the variables' own memory, onto one array
// that holds the parameter blocks in the variables' own order. Ceres orders the blocks of an
// elimination group by their addresses; laid out like this, that order is the order of the
// variables, not that of the heap, so the solve gives the same result wherever the
// variables lie. The variables are kept up to date from the array before every evaluation
// (the interpolation cache reads them) and after every iteration (the callbacks do).
// Ceres' Schur elimination runs on one thread here (see Bundler::bundle), so the residuals
// and Jacobians are computed ahead of Ceres' evaluation, in batches on all threads
// (PrecomputedCostFunction, AheadEvaluation): each residual's values do not depend on the
// thread that computed them, and Ceres sums them in its own order, so the solve gives the
// same result as a one-thread evaluation.
class ContiguousProblem : public ceres::EvaluationCallback {
public:
    // Takes over the staged problem's cost functions and parameterizations (it owns none).
    // `order` lists the variables' blocks; blocks that only residuals brought in follow in
    // the order of the residuals (Ceres lists a problem's blocks by address).
    ContiguousProblem(const ceres::Problem& staged, const std::vector<double*>& order, ceres::Problem::Options options,
                      ceres::EvaluationCallback* next)
        : next_(next) {
        std::vector<ceres::ResidualBlockId> residuals;
        staged.GetResidualBlocks(&residuals);
        std::vector<double*> blocks;
        std::unordered_set<const double*> listed;
        const auto list = [&](double* block) {
            if (staged.HasParameterBlock(block) && listed.insert(block).second) blocks.push_back(block);
        };
        for (double* block : order) list(block);
        std::vector<double*> residualBlocks;
        for (ceres::ResidualBlockId id : residuals) {
            staged.GetParameterBlocksForResidualBlock(id, &residualBlocks);
            for (double* block : residualBlocks) list(block);
        }
        std::size_t total = 0;
        for (double* block : blocks)
            if (!BundlerVariables::isPlaceholderBlock(block))
                total += static_cast<std::size_t>(staged.ParameterBlockSize(block));
        store_.resize(total);
        std::size_t offset = 0;
        for (double* block : blocks) {
            if (BundlerVariables::isPlaceholderBlock(block)) continue;  // shared, read-only, held
            const std::size_t size = static_cast<std::size_t>(staged.ParameterBlockSize(block));
            double* stored = store_.data() + offset;
            std::copy(block, block + size, stored);
            relocated_.emplace(block, stored);
            copies_.push_back({block, stored, size});
            offset += size;
        }

        options.evaluation_callback = this;
        problem_ = std::make_unique<ceres::Problem>(options);
        for (double* block : blocks) {
            double* at = relocate(block);
            problem_->AddParameterBlock(at, staged.ParameterBlockSize(block));
            if (staged.IsParameterBlockConstant(block)) problem_->SetParameterBlockConstant(at);
            if (const ceres::LocalParameterization* p = staged.GetParameterization(block))
                problem_->SetParameterization(at, const_cast<ceres::LocalParameterization*>(p));
            else if (const ceres::Manifold* m = staged.GetManifold(block))
                problem_->SetManifold(at, const_cast<ceres::Manifold*>(m));
        }
        // The staged cost functions are owned here; the problem owns the stand-ins.
        std::unordered_set<const ceres::CostFunction*> owned;
        for (ceres::ResidualBlockId id : residuals) {
            const ceres::CostFunction* cost = staged.GetCostFunctionForResidualBlock(id);
            if (owned.insert(cost).second) owned_.emplace_back(const_cast<ceres::CostFunction*>(cost));
        }
        std::vector<bool> variable;
        for (ceres::ResidualBlockId id : residuals) {
            staged.GetParameterBlocksForResidualBlock(id, &residualBlocks);
            variable.clear();
            for (double*& block : residualBlocks) {
                block = relocate(block);
                variable.push_back(!problem_->IsParameterBlockConstant(block));
            }
            auto precomputed = std::make_unique<PrecomputedCostFunction>(*staged.GetCostFunctionForResidualBlock(id),
                                                                         residualBlocks, variable, ahead_, standIns_++);
            ahead_.add(precomputed.get());
            problem_->AddResidualBlock(precomputed.release(),
                                       const_cast<ceres::LossFunction*>(staged.GetLossFunctionForResidualBlock(id)),
                                       residualBlocks);
        }
    }

    ceres::Problem& problem() { return *problem_; }

    // The solve eliminates the first group of the (relocated) ordering first.
    void expectOrdering(const ceres::ParameterBlockOrdering& ordering) {
        const auto& groups = ordering.group_to_elements();
        if (groups.size() >= 2) ahead_.expectEliminationGroup(groups.begin()->second);
    }

    // The same groups, over the relocated blocks.
    std::shared_ptr<ceres::ParameterBlockOrdering> relocate(const ceres::ParameterBlockOrdering& ordering) const {
        auto result = std::make_shared<ceres::ParameterBlockOrdering>();
        for (const auto& [group, elements] : ordering.group_to_elements())
            for (double* block : elements) result->AddElementToGroup(relocate(block), group);
        return result;
    }

    void copyToVariables() const {
        for (const Copy& copy : copies_) std::copy(copy.stored, copy.stored + copy.size, copy.variable);
    }

    void PrepareForEvaluation(bool evaluateJacobians, bool newEvaluationPoint) override {
        copyToVariables();
        if (next_) next_->PrepareForEvaluation(evaluateJacobians, newEvaluationPoint);
        ahead_.newEvaluation();
    }

private:
    struct Copy {
        double* variable;
        double* stored;
        std::size_t size;
    };

    double* relocate(double* block) const {
        const auto it = relocated_.find(block);
        return it == relocated_.end() ? block : it->second;
    }

    ceres::EvaluationCallback* next_;
    std::vector<double> store_;
    std::unordered_map<const double*, double*> relocated_;
    std::vector<Copy> copies_;
    std::vector<std::unique_ptr<ceres::CostFunction>> owned_;  // outlives the problem's stand-ins
    AheadEvaluation ahead_;
    std::size_t standIns_ = 0;
    std::unique_ptr<ceres::Problem> problem_;
};

#pragma GCC diagnostic pop

// Brings the variables up to date at the end of every iteration, before the other
// callbacks read them.
class CopyToVariablesCallback : public ceres::IterationCallback {
public:
    explicit CopyToVariablesCallback(const ContiguousProblem& problem) : problem_(problem) {}
    ceres::CallbackReturnType operator()(const ceres::IterationSummary&) override {
        problem_.copyToVariables();
        return ceres::SOLVER_CONTINUE;
    }

private:
    const ContiguousProblem& problem_;
};

}  // namespace

const std::string Bundler::BundlerDebug::identifier = "Identifier";
std::atomic<Bundler::BundlerDebug*> Bundler::debugCallback{nullptr};

BundlerBase::BundlerBase(const std::vector<const BundlerCostFunction*>& costFunctions_,
                         const BundlerVariables& variables_)
    : costFunctions(costFunctions_), variables(variables_) {}

BundlerBase::~BundlerBase() = default;

Bundler::Bundler(const std::vector<const BundlerCostFunction*>& costFunctions_, const BundlerVariables& variables_,
                 const std::string& bundleIdentifierJson_)
    : BundlerBase(costFunctions_, variables_), solverOptions(std::make_unique<ceres::Solver::Options>()),
      bundleIdentifierJson(bundleIdentifierJson_) {
    ceres::Solver::Options& o = *solverOptions;
    o.max_num_iterations = 50;
    o.num_threads = availableThreads();
    o.linear_solver_type = ceres::SPARSE_NORMAL_CHOLESKY;
    o.preconditioner_type = ceres::JACOBI;
    o.dense_linear_algebra_library_type = ceres::LAPACK;
    o.linear_solver_ordering = std::make_shared<ceres::ParameterBlockOrdering>();
    o.update_state_every_iteration = true;
}

Bundler::~Bundler() = default;

bool Bundler::bundle(std::shared_ptr<IProgress> progress, std::shared_ptr<Ux::ICancelInfo> cancel) {
    // Ceres 2.1 fixes the evaluation callback when the problem is built, so the cache that
    // it refreshes comes first; it only reads the variables.
    BundlerVariablesCache cache(variables);

    ceres::Solver::Options& options = *solverOptions;
    if (variables.nodes.empty()) options.linear_solver_type = ceres::SPARSE_SCHUR;
    // The elimination groups are what the Schur complement needs. Sparse normal Cholesky
    // would take them as a constraint on its fill-reducing ordering (every target first),
    // and a target seen from the whole run, a floor say, then fills the factor densely: the
    // factorization runs out of memory on long runs. That ordering is left to Ceres, which
    // follows the order in which the blocks were added.
    const bool eliminationGroups = options.linear_solver_type == ceres::SPARSE_SCHUR;

    ceres::Problem::Options problemOptions;
    problemOptions.cost_function_ownership = ceres::TAKE_OWNERSHIP;
    problemOptions.loss_function_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
    problemOptions.manifold_ownership = ceres::TAKE_OWNERSHIP;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    problemOptions.local_parameterization_ownership = ceres::TAKE_OWNERSHIP;
#pragma GCC diagnostic pop
    problemOptions.enable_fast_removal = false;
    problemOptions.disable_all_safety_checks = false;
    problemOptions.evaluation_callback = cache.getUpdateCallback();

    // With elimination groups the problem is staged on the variables' memory, owning
    // nothing, and then moved onto contiguous blocks (see ContiguousProblem).
    ceres::Problem::Options stagedOptions = problemOptions;
    if (eliminationGroups) {
        stagedOptions.cost_function_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
        stagedOptions.manifold_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
        stagedOptions.local_parameterization_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
#pragma GCC diagnostic pop
        stagedOptions.evaluation_callback = nullptr;
    }
    // With moving nodes only they (and the first node) are registered up front; a node that a
    // live term brings in besides them is held once the terms are in. Every block a term
    // uses is a block of the variables, and those of every other kind are registered, so the
    // blocks that come in with the terms are exactly those nodes. The problem's free blocks
    // and terms, and their order, are those of registering every node.
    restrictingNodes = movingNodes && !variables.nodes.empty() && !eliminationGroups;
    const bool restricted = restrictingNodes;
    auto staged = std::make_unique<ceres::Problem>(stagedOptions);
    try {
        addVariablesToProblem(*staged);
        fixConstantVariables(*staged);
        setVariableParametrizations(*staged);
        std::unordered_set<const double*> registered;
        if (restricted) {
            std::vector<double*> blocks;
            staged->GetParameterBlocks(&blocks);
            registered.insert(blocks.begin(), blocks.end());
        }
        const std::vector<TermUse> uses = termUses(costFunctions, *staged, variables, foldHeldAffineTerms, restricted);
        std::vector<const BundlerCostFunction*> folded;
        for (std::size_t i = 0; i < costFunctions.size(); ++i) {
            if (uses[i] == TermUse::Added) costFunctions[i]->addToProblem(*staged, variables, &cache);
            else if (uses[i] == TermUse::Folded) folded.push_back(costFunctions[i]);
        }
        if (!folded.empty()) addFoldedTerms(*staged, variables, &cache, folded);
        if (restricted) {
            std::vector<double*> blocks;
            staged->GetParameterBlocks(&blocks);
            for (double* block : blocks)
                if (!registered.count(block)) staged->SetParameterBlockConstant(block);
        }
    } catch (...) {
        if (eliminationGroups) deleteStagedObjects(*staged);
        throw;
    }
    std::unique_ptr<ContiguousProblem> contiguous;
    if (eliminationGroups) {
        std::vector<double*> order;
        forEachVariableBlock(variables, [&order](double* block, int) { order.push_back(block); });
        contiguous = std::make_unique<ContiguousProblem>(*staged, order, problemOptions, cache.getUpdateCallback());
        staged.reset();
    }
    ceres::Problem& problem = contiguous ? contiguous->problem() : *staged;

    // The callbacks live on this stack frame: the list is emptied however the solve ends.
    struct ClearCallbacks {
        ceres::Solver::Options& options;
        ~ClearCallbacks() { options.callbacks.clear(); }
    } clearCallbacks{options};
    // The elimination groups serve only the Schur solves; the others leave the ordering to Ceres.
    options.linear_solver_ordering =
        contiguous ? contiguous->relocate(*createParameterBlockOrdering(variables)) : nullptr;
    if (contiguous) contiguous->expectOrdering(*options.linear_solver_ordering);

    std::unique_ptr<CopyToVariablesCallback> copyToVariables;
    if (contiguous) {
        copyToVariables = std::make_unique<CopyToVariablesCallback>(*contiguous);
        options.callbacks.push_back(copyToVariables.get());
    }

    BundlerIterationCallbacks::SolverProgressAndCancelCallback progressCallback(progress, cancel,
                                                                                options.max_num_iterations);
    options.callbacks.push_back(&progressCallback);

    const double rotationThreshold = readOption(Options::BundlerAbortRotChange);
    const double translationThreshold = readOption(Options::BundlerAbortTransChange);
    const double fraction = readOption(Options::BundlerAbortFraction);
    std::unique_ptr<ceres::IterationCallback> changeCallback;
    if (!variables.loopClosingNodes.empty()) {
        changeCallback = std::make_unique<BundlerIterationCallbacks::LoopClosingTrajectoryChangeCallback>(
            fraction, translationThreshold, rotationThreshold, variables.loopClosingNodes);
    } else {
        auto nodesChange = std::make_unique<BundlerIterationCallbacks::TrajectoryChangeCallback>(
            fraction, translationThreshold, rotationThreshold, variables.nodes);
        // The blocks of a contiguous problem are not the variables' own; such a solve
        // measures every node. Otherwise only the nodes the solve can move count: those
        // outside the problem, or held in it, would read as settled.
        if (!contiguous) {
            const std::vector<bool> movable = movableNodes(problem, variables);
            if (std::find(movable.begin(), movable.end(), false) != movable.end()) nodesChange->measureOnly(movable);
        }
        changeCallback = std::move(nodesChange);
    }
    options.callbacks.push_back(changeCallback.get());

    BundlerDebugCallback debug(bundleIdentifierJson, variables);
    if (debugCallback.load()) options.callbacks.push_back(&debug);

    // Ceres' Schur elimination adds the contributions of its threads to the reduced system
    // in whichever order they finish: with elimination groups the solve runs on one thread,
    // so that its result does not depend on the number of threads or on their timing. The
    // residuals and Jacobians are still computed on all threads, ahead of Ceres' evaluation
    // (ContiguousProblem).
    struct RestoreThreads {
        ceres::Solver::Options& options;
        int threads;
        ~RestoreThreads() { options.num_threads = threads; }
    } restoreThreads{options, options.num_threads};
    if (eliminationGroups) options.num_threads = 1;

    summary = ceres::Solver::Summary();
    ceres::Solve(options, &problem, &summary);
    options.callbacks.clear();
    if (contiguous) contiguous->copyToVariables();

    if (progress) progress->setProgress(100.0);
    if (!summary.IsSolutionUsable())
        AMBULA_THROW_AS("Ux::Ambula::Bundler::bundle", Kv_1_1::String(L"Error during solving."));
    return true;
}

void Bundler::addVariablesToProblem(ceres::Problem& problem) {
    const auto add = [&problem](double* block, int size) { problem.AddParameterBlock(block, size); };
    if (!restrictingNodes) {
        forEachVariableBlock(variables, add);
        return;
    }
    const NodeList nodes = registeredNodes();
    forEachVariableBlock(variables, add, &nodes);
}

std::vector<std::pair<BundlerVariables::int64, TrafoT<double>*>> Bundler::registeredNodes() {
    NodeList nodes;
    if (!restrictingNodes) return nodes;
    auto& all = variables.nodes;
    nodes.reserve(movingNodes->size() + 1);
    nodes.emplace_back(all.begin()->first, &all.begin()->second);
    for (const BundlerVariables::int64 t : *movingNodes) {
        if (t <= nodes.back().first) continue;  // the first node, or not in time order
        const auto node = all.find(t);
        if (node != all.end()) nodes.emplace_back(node->first, &node->second);
    }
    return nodes;
}

void Bundler::fixConstantVariables(ceres::Problem& problem) {
    if (!variables.nodes.empty()) problem.SetParameterBlockConstant(translationBlock(variables.nodes.begin()->second));
    else if (!variables.loopClosingNodes.empty())
        problem.SetParameterBlockConstant(translationBlock(variables.loopClosingNodes.begin()->second.pose));
    for (auto& entry : variables.spheres)
        if (entry.second.constantRadius) problem.SetParameterBlockConstant(&entry.second.radius);
    TrafoT<double>& hokuyo = checkedAt(variables.deviceTrafos, Device::Hokuyo);
    problem.SetParameterBlockConstant(rotationBlock(hokuyo));
    problem.SetParameterBlockConstant(translationBlock(hokuyo));
    // The gravity frame is the vertical the gravity terms level the world to. Were its
    // rotation free too, the world and the gravity frame could tilt together (the first
    // node may tilt) and turn about the frame's own vertical at no cost: the gravity terms
    // would then level nothing, and the solution would wander along that freedom.
    TrafoT<double>& gravity = checkedAt(variables.deviceTrafos, Device::Gravity);
    problem.SetParameterBlockConstant(translationBlock(gravity));
    problem.SetParameterBlockConstant(rotationBlock(gravity));
}

void Bundler::setPlaneParametrizations(ceres::Problem& problem, bool sharedPlanesToo) {
    for (auto& entry : variables.planes) Parameterizations::setPlane(problem, entry.second.data());
    if (sharedPlanesToo)
        for (auto& entry : variables.sharedPlanes) Parameterizations::setPlane(problem, entry.second.data());
}

void Bundler::setSetOfTargetsParametrizations(ceres::Problem& problem) {
    for (auto& entry : variables.setsOfTargets)
        Parameterizations::setQuaternion(problem, rotationBlock(entry.second.pose));
}

void Bundler::setDeviceParametrizations(ceres::Problem& problem) {
    for (auto& entry : variables.deviceTrafos) {
        TrafoT<double>& trafo = entry.second;
        problem.AddParameterBlock(rotationBlock(trafo), 4);
        problem.AddParameterBlock(translationBlock(trafo), 3);
        switch (entry.first) {
            case Device::Hokuyo:
            case Device::ExternalReference:
            case Device::Gravity:
                Parameterizations::setQuaternion(problem, rotationBlock(trafo));
                break;
            case Device::Quibo:
                // The scanner's height on the platform is not observable: z stays.
                Parameterizations::setQuaternion(problem, rotationBlock(trafo));
                Parameterizations::setSubset(problem, translationBlock(trafo), 3, {2});
                break;
            default:
                break;
        }
    }
}

void Bundler::setVariableParametrizations(ceres::Problem& problem) {
    setPlaneParametrizations(problem, true);
    // The first pose may only tilt: its yaw, like its translation, anchors the solution.
    bool first = true;
    const auto setPose = [&](TrafoT<double>& pose) {
        if (first) Parameterizations::setTiltOnly(problem, rotationBlock(pose));
        else Parameterizations::setQuaternion(problem, rotationBlock(pose));
        first = false;
    };
    forEachTrajectoryPose(setPose);
    setSetOfTargetsParametrizations(problem);
    setDeviceParametrizations(problem);
}

std::shared_ptr<ceres::ParameterBlockOrdering> Bundler::createParameterBlockOrdering(BundlerVariables& v) {
    auto ordering = std::make_shared<ceres::ParameterBlockOrdering>();
    // Group 0 is eliminated first (Schur complement) and must not hold two blocks of one
    // residual; blocks that share residuals with other target blocks go to group 1.
    const auto pose = [&ordering](TrafoT<double>& p, int translationGroup, int rotationGroup) {
        ordering->AddElementToGroup(translationBlock(p), translationGroup);
        ordering->AddElementToGroup(rotationBlock(p), rotationGroup);
    };
    for (auto& entry : v.nodes) pose(entry.second, 1, 1);
    for (auto& entry : v.loopClosingNodes) pose(entry.second.pose, 1, 1);
    for (auto& entry : v.deviceTrafos) pose(entry.second, 1, 1);
    for (auto& entry : v.deviceParameters)
        if (!entry.second.empty()) ordering->AddElementToGroup(entry.second.data(), 1);
    for (auto& entry : v.sharedPlanes) ordering->AddElementToGroup(entry.second.data(), 1);
    for (auto& entry : v.planes) ordering->AddElementToGroup(entry.second.data(), 0);
    for (auto& entry : v.setsOfTargets) pose(entry.second.pose, 0, 1);
    for (auto& entry : v.spheres) {
        ordering->AddElementToGroup(entry.second.center.data(), 0);
        ordering->AddElementToGroup(&entry.second.radius, 1);
    }
    return ordering;
}

}  // namespace Ux::Ambula
