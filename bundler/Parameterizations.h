#pragma once
// The local parameterizations of the bundle adjustment's parameter blocks, behind one
// small adapter: Ceres 2.1 still supports the LocalParameterization classes the solver was
// designed with, but marks them deprecated; this is the one place that uses them.

#include <vector>

namespace ceres {
class Problem;
}

namespace Ux::Ambula::Parameterizations {

// Unit quaternion x, y, z, w (Eigen's coefficient order), 3 degrees of freedom.
void setQuaternion(ceres::Problem& problem, double* rotation);
// Quaternion turning only about its own first two axes, 2 degrees of freedom.
void setTiltOnly(ceres::Problem& problem, double* rotation);
// A block of `size` values whose entries at constantIndices stay fixed.
void setSubset(ceres::Problem& problem, double* block, int size, const std::vector<int>& constantIndices);
// A plane (n, d): the normal keeps its length, d moves freely.
void setPlane(ceres::Problem& problem, double* plane);

}  // namespace Ux::Ambula::Parameterizations
