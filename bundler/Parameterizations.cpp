#include "Parameterizations.h"

#include <ceres/autodiff_local_parameterization.h>
#include <ceres/local_parameterization.h>
#include <ceres/problem.h>

#include "ambula/bundler/TiltOnlyParametrization.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace Ux::Ambula::Parameterizations {

namespace {

// A block held constant never moves, so its parameterization would never be used: the
// solve leaves it out (a merge over a long run holds most of its nodes).
bool held(ceres::Problem& problem, double* block) {
    return problem.HasParameterBlock(block) && problem.IsParameterBlockConstant(block);
}

}  // namespace

void setQuaternion(ceres::Problem& problem, double* rotation) {
    if (held(problem, rotation)) return;
    problem.SetParameterization(rotation, new ceres::EigenQuaternionParameterization());
}

void setTiltOnly(ceres::Problem& problem, double* rotation) {
    if (held(problem, rotation)) return;
    problem.SetParameterization(rotation, new ceres::AutoDiffLocalParameterization<TiltOnlyParametrization, 4, 2>());
}

void setSubset(ceres::Problem& problem, double* block, int size, const std::vector<int>& constantIndices) {
    if (held(problem, block)) return;
    problem.SetParameterization(block, new ceres::SubsetParameterization(size, constantIndices));
}

void setPlane(ceres::Problem& problem, double* plane) {
    if (held(problem, plane)) return;
    problem.SetParameterization(plane,
                                new ceres::ProductParameterization(new ceres::HomogeneousVectorParameterization(3),
                                                                   new ceres::IdentityParameterization(1)));
}

}  // namespace Ux::Ambula::Parameterizations

#pragma GCC diagnostic pop
