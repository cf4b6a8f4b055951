/*
 * Bundles with restricted motion: trajectory poses get a tilt-only rotation and a subset
 * parametrization of their translation, and the Quibo device transform is held in addition to what
 * the base class fixes. Shared planes, sets of targets and devices go through the common helpers.
 */
#include "ambula/bundler/BundlerZTranslation.h"

#include "Parameterizations.h"
#include "ambula/foundation/CheckedLookup.h"

namespace Ux::Ambula {

BundlerZTranslation::BundlerZTranslation(const std::vector<const BundlerCostFunction*>& costFunctions_,
                                         const BundlerVariables& variables_, const std::string& bundleIdentifierJson_)
    : Bundler(costFunctions_, variables_, bundleIdentifierJson_) {}

BundlerZTranslation::~BundlerZTranslation() = default;

void BundlerZTranslation::fixConstantVariables(ceres::Problem& problem) {
    Bundler::fixConstantVariables(problem);
    TrafoT<double>& quibo = checkedAt(variables.deviceTrafos, Device::Quibo);
    // Ceres aborts on a parameter block it does not know, so the problem must already contain both
    // blocks of this transform.
    problem.SetParameterBlockConstant(quibo.rotation.coeffs().data());
    problem.SetParameterBlockConstant(quibo.translation.data());
}

void BundlerZTranslation::setVariableParametrizations(ceres::Problem& problem) {
    // Shared planes keep the length of their normal too, as in the standard mode.
    setPlaneParametrizations(problem, true);
    const auto setPose = [&problem](TrafoT<double>& pose) {
        Parameterizations::setTiltOnly(problem, pose.rotation.coeffs().data());
        Parameterizations::setSubset(problem, pose.translation.data(), 3, {0, 1});
    };
    forEachTrajectoryPose(setPose);
    setSetOfTargetsParametrizations(problem);
    setDeviceParametrizations(problem);
}

}  // namespace Ux::Ambula
