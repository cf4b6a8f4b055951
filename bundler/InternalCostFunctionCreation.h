#pragma once
// Residual-term factories used only inside the library.

#include <Eigen/Core>
#include <memory>

#include "ambula/bundler/BundlerCostFunction.h"
#include "data/Device.h"

namespace Ux::Ambula::CostFunctionCreation {

// The centre of sphere sphereId must coincide with referencePoint, given in the frame of
// the device (the external-reference frame): three residuals weight (D(referencePoint) - c).
std::unique_ptr<BundlerCostFunction> sphereToExternalReference(const Device& device, int sphereId,
                                                               const Eigen::Vector3d& referencePoint, double weight,
                                                               LossFunctionPtr loss);

}  // namespace Ux::Ambula::CostFunctionCreation
