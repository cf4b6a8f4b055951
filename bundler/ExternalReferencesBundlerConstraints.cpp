// External-reference constraints: correspondences between reference points and spheres,
// the reference frame's transform, and the sphere-to-reference terms.

#include "ambula/bundler/ExternalReferencesBundlerConstraints.h"

#include <Eigen/SVD>

#include "InternalCostFunctionCreation.h"
#include "RigidTrafoFromMatrix.h"
#include "ambula/foundation/CheckedLookup.h"
#include "ambula/foundation/InternalError.h"
#include "ambula/foundation/OptionKeys.h"
#include "ux/CorrespondenceSearch.h"
#include "ux/Models.h"
#include "ux/Point3d.h"
#include "ux/RegSettings.h"
#include "ux/RegistrationTarget.h"

namespace Ux::Ambula {

namespace {

// The registration settings the targets are made with: none.
const Kv_1_1::SmartPtr<Ux::RegSettings const> noRegSettings;

// Wraps a bare position in an initialised point so that the factory can turn it into a
// registration target. Both callers test the returned pointer and leave out a position for which
// it is null.
Kv_1_1::SmartPtr<Ux::RegistrationTarget> targetAt(const Ux::RegistrationTargetFactory& factory,
                                                  const Kv_1_1::Vec3d<double>& position) {
    const auto point = Kv_1_1::makeSmart<Ux::Point3d>();
    point->init();
    point->position().setValue(position);
    return factory.createTargetFromObject(point, nullptr, nullptr);
}

}  // namespace

TrafoT<double> rigidTrafoFromMatrix(const Kv_1_1::Mat4d<double>& matrix) {
    Eigen::Matrix3d block;
    for (int row = 0; row < 3; ++row)
        for (int column = 0; column < 3; ++column) block(row, column) = matrix(row, column);
    const Eigen::JacobiSVD<Eigen::Matrix3d> svd(block, Eigen::ComputeFullU | Eigen::ComputeFullV);
    Eigen::Matrix3d u = svd.matrixU();
    // U V^T can be a reflection, which no quaternion represents. Singular values come in
    // decreasing order, so negating the last column of U changes the direction that weighs least:
    // diag(3, 2, -1) gives the identity.
    if ((u * svd.matrixV().transpose()).determinant() < 0.0) u.col(2) = -u.col(2);
    const Eigen::Matrix3d rotation = u * svd.matrixV().transpose();
    const Eigen::Vector3d translation(matrix(0, 3), matrix(1, 3), matrix(2, 3));
    return TrafoT<double>(translation, Eigen::Quaterniond(rotation).normalized(), true);
}

ExternalReferencesBundlerConstraints::ExternalReferencesBundlerConstraints(
    const std::vector<Kv_1_1::Vec3d<double>>& referencePoints,
    const std::unordered_map<int, SphereParameters<double>>& spheres)
    : trafo(TrafoT<double>::identity()) {
    const Ux::RegistrationTargetFactory factory(noRegSettings);

    Ux::CorrespondenceSearch::Targets referenceTargets;
    for (const Kv_1_1::Vec3d<double>& point : referencePoints)
        if (auto target = targetAt(factory, point)) referenceTargets.push_back(target);

    Ux::CorrespondenceSearch::Targets sphereTargets;
    // The search hands back targets, not sphere ids, so the target's address leads back to the id.
    // sphereTargets holds the targets meanwhile, which keeps the addresses distinct.
    std::map<const Ux::RegistrationTarget*, int> sphereIdOfTarget;
    for (const auto& [id, sphere] : spheres) {
        auto target = targetAt(factory, {sphere.center.x(), sphere.center.y(), sphere.center.z()});
        if (!target) continue;
        sphereIdOfTarget[target.get()] = id;
        sphereTargets.push_back(target);
    }

    const auto settings = Kv_1_1::makeSmart<Ux::RegSettings>();
    settings->init();
    settings->setRegistrationType(Ux::RegSettings::REGISTRATION_TYPE_RIGID);
    const Ux::CorrespondenceSearch search(referenceTargets, sphereTargets, settings);
    const Ux::CorrespondenceSearch::Result& result = search.getResult();
    if (!result.isSuccessful()) {
        Ux::Models::instance()->appendLogMsgExt(
            Kv_1_1::String(L"Correspondence search between external references and spheres failed."), 3,
            sourceFileName(__FILE__), __LINE__, AMBULA_PRETTY_FUNCTION);
        // The transform stays the identity and references stays empty, so addToBundler adds
        // nothing.
        return;
    }

    trafo = rigidTrafoFromMatrix(result.getTestRegistrationResult()->getTrafo());
    // Keyed by sphere id, so a sphere gets at most one reference point and later one term.
    std::map<int, Kv_1_1::Vec3d<double>> matched;
    for (const auto& [reference, sphere] : result.getCorrespondences())
        matched[checkedAt(sphereIdOfTarget, sphere.get())] = reference->getPosition();  // a later pair replaces
    references = std::move(matched);
}

void ExternalReferencesBundlerConstraints::addToBundler(BundlingProblem& problem) const {
    // Without matches the device transform is left out too, as no term here would constrain it.
    if (references.empty()) return;
    problem.addDeviceTrafo(Device::ExternalReference, trafo);
    for (const auto& [sphereId, point] : references) {
        const double weight = readOption(Options::ExtRefConstraintsWeight);
        const double threshold = readOption(Options::ExtRefConstraintsLossThresh);
        // The residuals already carry the weight, so the threshold is scaled by it and stays a
        // distance: with weight 10 and threshold 0.02 the loss turns linear at a residual of 0.2.
        LossFunctionPtr loss(new ceres::HuberLoss(weight * threshold));
        problem.addCostFunction(CostFunctionCreation::sphereToExternalReference(
            Device::ExternalReference, sphereId, Eigen::Vector3d(point.x, point.y, point.z), weight, std::move(loss)));
    }
}

}  // namespace Ux::Ambula
