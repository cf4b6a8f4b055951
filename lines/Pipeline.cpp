/*
 * Creates line correspondences from detected lines and a trajectory in one blocking call. The
 * factory matches the bundling mode with the run-time type of the parameters, checks their values
 * and constructs the fitting class. That constructor runs the whole algorithm, so the returned
 * object is already complete. The steps pass their results on mainly through the object's own
 * state, such as features and targets, which is why their order is fixed.
 */
#include <cmath>
#include <string>

#include "ambula/foundation/InternalError.h"
#include "ambula/lines/LineCorrespondences.h"

namespace Ux::Ambula {

namespace {

// Resolutions, the voxel size and the rounding step size rasters and drive sampling loops: only
// positive numbers keep them bounded; RANSAC needs at least one line per plane.
void checkParams(const LineCorrespondences_SpatialLinesCorrespCreationBaseParameters& p) {
    // Each value is paired with its name so that the error can say which parameter failed; the
    // first failing entry is the one reported.
    const std::pair<const char*, double> positive[] = {
        {"VoxelSize", p.VoxelSize()},
        {"SubTargetSpatialResolution", p.SubTargetSpatialResolution()},
        {"GetPlaneFeatPopRes", p.GetPlaneFeatPopRes()},
        {"GetPlaneTargPopRes", p.GetPlaneTargPopRes()},
        {"StatPrecision", p.StatPrecision()},
    };
    for (const auto& [name, value] : positive) {
        // Written as "not > 0" so that NaN fails as well, since every ordered comparison with NaN
        // is false. The finiteness test then has only positive infinity left to catch.
        if (!(value > 0.0) || !std::isfinite(value))
            AMBULA_THROW_AS("Ux::Ambula::createLineCorrespondences",
                            Kv_1_1::String("Parameter must be a positive number: ") + Kv_1_1::String(name));
    }
    const auto* split = p.lineCorrespondences_TemporarySplitOfFeatureParams();
    // A missing split object is reported the same way as a count below 1, and is tested first so
    // that it is never dereferenced.
    if (!split || split->MinNumLinesInPlane() < 1)
        AMBULA_THROW_AS("Ux::Ambula::createLineCorrespondences",
                        Kv_1_1::String("Parameter must be at least 1: MinNumLinesInPlane"));
}

}  // namespace

void LineCorrespondencesBase::runAlgorithm(std::shared_ptr<IProgress> progress,
                                           std::shared_ptr<Ux::ICancelInfo> cancel) {
    // The progress shares add up to 100: 40 for the graph, 25 each for features and targets, and
    // two fixed steps of 5 for the populations.
    setupLineIntersectionGraph(std::make_shared<PartialProgress>(progress, 0.4), cancel);
    AMBULA_CHECK_CANCEL(cancel);
    detectFeatures(std::make_shared<PartialProgress>(progress, 0.25), cancel);
    AMBULA_CHECK_CANCEL(cancel);
    fillFeaturePopulations(features);
    if (progress) progress->addProgress(5.0);
    AMBULA_CHECK_CANCEL(cancel);
    detectTargets(std::make_shared<PartialProgress>(progress, 0.25), cancel);
    // Needs both lists, so it can run only after the feature and the target detection.
    fillTargetPopulations(features, targets);
    if (progress) progress->addProgress(5.0);
    AMBULA_CHECK_CANCEL(cancel);
    // From here on this function does not test for cancellation again. The grid must exist before
    // lines are matched to targets, and single-feature targets are removed after that matching but
    // before the sub-targets are set up.
    const LineVoxelGrid grid = setupUnassignedSpatialLines();
    determineLineToTargetCorrespondences(grid);
    deleteSingleFeatureTargets();
    setupSubTargets();
    if (progress) progress->setProgress(100.0);
}

LineCorrespondences::LineCorrespondences(const Detections& detections, const TrajectoryData& trajectoryData_,
                                         Kv_1_1::SmartPtr<const Params> params_, std::shared_ptr<IProgress> progress,
                                         std::shared_ptr<Ux::ICancelInfo> cancel)
    : LineCorrespondences(detections, trajectoryData_, std::move(params_)) {
    // The delegated constructor has finished by now, so virtual calls made by the algorithm reach
    // this class's overrides. If the algorithm throws, the destructor still runs, because the
    // object already counts as constructed.
    runAlgorithm(std::move(progress), std::move(cancel));
}

LineCorrespondencesZTranslation::LineCorrespondencesZTranslation(const Detections& detections,
                                                                 const TrajectoryData& trajectoryData_,
                                                                 Kv_1_1::SmartPtr<const Params> params_,
                                                                 std::shared_ptr<IProgress> progress,
                                                                 std::shared_ptr<Ux::ICancelInfo> cancel)
    : LineCorrespondencesZTranslation(detections, trajectoryData_, std::move(params_)) {
    // Started from the most derived constructor for the same reason as in LineCorrespondences; a
    // call from the base constructor would not see this class's overrides.
    runAlgorithm(std::move(progress), std::move(cancel));
}

std::unique_ptr<LineCorrespondencesBase> createLineCorrespondences(
    BundlingMode mode, const LineCorrespondencesBase::Detections& detections, const TrajectoryData& trajectoryData,
    Kv_1_1::SmartPtr<const LineCorrespondences_SpatialLinesCorrespCreationBaseParameters> params,
    std::shared_ptr<IProgress> progress, std::shared_ptr<Ux::ICancelInfo> cancel) {
    // Null parameters leave the type null and both flags false, so they end in the error at the
    // bottom rather than in a dereference.
    const Kv_1_1::UxClass* type = params ? params->getClassType() : nullptr;
    const bool standard =
        type && type->isDerivedFrom(LineCorrespondences_SpatialLinesCorrespCreationParameters::Class());
    const bool zTranslation =
        type && type->isDerivedFrom(LineCorrespondences_SpatialLinesCorrespZTranslationCreationParameters::Class());
    if (mode == BundlingMode::Standard && standard) {
        // Checked before construction, because the constructor already starts the computation with
        // these values.
        checkParams(*params);
        return std::make_unique<LineCorrespondences>(detections, trajectoryData,
                                                     Kv_1_1::SmartPtr<const LineCorrespondences::Params>(
                                                         static_cast<const LineCorrespondences::Params*>(params.get())),
                                                     std::move(progress), std::move(cancel));
    }
    if (mode == BundlingMode::ZTranslation && zTranslation) {
        checkParams(*params);
        return std::make_unique<LineCorrespondencesZTranslation>(
            detections, trajectoryData,
            Kv_1_1::SmartPtr<const LineCorrespondencesZTranslation::Params>(
                static_cast<const LineCorrespondencesZTranslation::Params*>(params.get())),
            std::move(progress), std::move(cancel));
    }
    // Reached for null parameters, an unknown mode, or a mode whose parameter type does not match.
    AMBULA_THROW("Unknown bundler mode, or wronge type of of param_in. ");
}

}  // namespace Ux::Ambula
