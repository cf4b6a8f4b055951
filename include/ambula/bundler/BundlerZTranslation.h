#pragma once
// BundlerZTranslation: solves like Bundler, but every node may only change its height and
// tilt: x and y stay, rotations turn only about the node's own first two axes, and the
// scanner's transform (Device::Quibo) is held whole.

#include "ambula/bundler/Bundler.h"

namespace Ux::Ambula {

class BundlerZTranslation : public Bundler {
public:
    BundlerZTranslation(const std::vector<const BundlerCostFunction*>& costFunctions, const BundlerVariables& variables,
                        const std::string& bundleIdentifierJson);
    ~BundlerZTranslation() override;

protected:
    void fixConstantVariables(ceres::Problem& problem) override;
    void setVariableParametrizations(ceres::Problem& problem) override;
};

}  // namespace Ux::Ambula
