#include "Parameterizations.h"

#include <ceres/autodiff_local_parameterization.h>
#include <ceres/local_parameterization.h>
#include <ceres/problem.h>

#include "ambula/bundler/TiltOnlyParametrization.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace Ux::Ambula::Parameterizations {

void setQuaternion(ceres::Problem& problem, double* rotation) {
    problem.SetParameterization(rotation, new ceres::EigenQuaternionParameterization());
}

void setTiltOnly(ceres::Problem& problem, double* rotation) {
    problem.SetParameterization(rotation,
                                new ceres::AutoDiffLocalParameterization<TiltOnlyParametrization, 4, 2>());
}

void setSubset(ceres::Problem& problem, double* block, int size, const std::vector<int>& constantIndices) {
    problem.SetParameterization(block, new ceres::SubsetParameterization(size, constantIndices));
}

void setPlane(ceres::Problem& problem, double* plane) {
    problem.SetParameterization(plane, new ceres::ProductParameterization(
                                           new ceres::HomogeneousVectorParameterization(3),
                                           new ceres::IdentityParameterization(1)));
}

}  // namespace Ux::Ambula::Parameterizations

#pragma GCC diagnostic pop
