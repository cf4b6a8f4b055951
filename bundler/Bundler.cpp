#include "ambula/bundler/Bundler.h"

#include <algorithm>

#include "Parameterizations.h"
#include "PoseBlocks.h"
#include "ambula/bundler/BundlerIterationCallbacks.h"
#include "ambula/bundler/BundlerVariablesCache.h"
#include "ambula/foundation/CheckedLookup.h"
#include "ambula/foundation/InternalError.h"
#include "ambula/foundation/OptionKeys.h"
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
    ceres::Problem problem(problemOptions);

    addVariablesToProblem(problem);
    fixConstantVariables(problem);
    setVariableParametrizations(problem);
    for (const BundlerCostFunction* term : costFunctions) term->addToProblem(problem, variables, &cache);

    ceres::Solver::Options& options = *solverOptions;
    // The callbacks live on this stack frame: the list is emptied however the solve ends.
    struct ClearCallbacks {
        ceres::Solver::Options& options;
        ~ClearCallbacks() { options.callbacks.clear(); }
    } clearCallbacks{options};
    if (variables.nodes.empty()) options.linear_solver_type = ceres::SPARSE_SCHUR;
    // The elimination groups are what the Schur complement needs. Sparse normal Cholesky
    // would take them as a constraint on its fill-reducing ordering (every target first),
    // and a target seen from the whole run, a floor say, then fills the factor densely: the
    // factorization runs out of memory on long runs. That ordering is left to Ceres.
    const std::shared_ptr<ceres::ParameterBlockOrdering> ordering = createParameterBlockOrdering(variables);
    options.linear_solver_ordering = options.linear_solver_type == ceres::SPARSE_SCHUR ? ordering : nullptr;

    BundlerIterationCallbacks::SolverProgressAndCancelCallback progressCallback(progress, cancel,
                                                                                options.max_num_iterations);
    options.callbacks.push_back(&progressCallback);

    const double rotationThreshold = readOption(Options::BundlerAbortRotChange);
    const double translationThreshold = readOption(Options::BundlerAbortTransChange);
    const double fraction = readOption(Options::BundlerAbortFraction);
    std::unique_ptr<ceres::IterationCallback> changeCallback;
    if (!variables.loopClosingNodes.empty())
        changeCallback = std::make_unique<BundlerIterationCallbacks::LoopClosingTrajectoryChangeCallback>(
            fraction, translationThreshold, rotationThreshold, variables.loopClosingNodes);
    else
        changeCallback = std::make_unique<BundlerIterationCallbacks::TrajectoryChangeCallback>(
            fraction, translationThreshold, rotationThreshold, variables.nodes);
    options.callbacks.push_back(changeCallback.get());

    BundlerDebugCallback debug(bundleIdentifierJson, variables);
    if (debugCallback.load()) options.callbacks.push_back(&debug);

    summary = ceres::Solver::Summary();
    ceres::Solve(options, &problem, &summary);
    options.callbacks.clear();

    if (progress) progress->setProgress(100.0);
    if (!summary.IsSolutionUsable())
        AMBULA_THROW_AS("Ux::Ambula::Bundler::bundle", Kv_1_1::String(L"Error during solving."));
    return true;
}

void Bundler::addVariablesToProblem(ceres::Problem& problem) {
    auto addPose = [&problem](TrafoT<double>& pose) {
        problem.AddParameterBlock(rotationBlock(pose), 4);
        problem.AddParameterBlock(translationBlock(pose), 3);
    };
    for (auto& entry : variables.nodes) addPose(entry.second);
    for (auto& entry : variables.deviceTrafos) addPose(entry.second);
    for (auto& entry : variables.deviceParameters)
        if (!entry.second.empty())
            problem.AddParameterBlock(entry.second.data(), static_cast<int>(entry.second.size()));
    for (auto& entry : variables.planes) problem.AddParameterBlock(entry.second.data(), 4);
    for (auto& entry : variables.sharedPlanes) problem.AddParameterBlock(entry.second.data(), 4);
    for (auto& entry : variables.setsOfTargets) addPose(entry.second.pose);
    for (auto& entry : variables.loopClosingNodes) addPose(entry.second.pose);
    for (auto& entry : variables.spheres) {
        problem.AddParameterBlock(entry.second.center.data(), 3);
        problem.AddParameterBlock(&entry.second.radius, 1);
    }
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
