#pragma once
// The two parameter blocks of a pose variable: translation (3 doubles) and quaternion
// (4 doubles, x y z w).

#include "ambula/foundation/TrafoT.h"

namespace Ux::Ambula {

inline double* translationBlock(TrafoT<double>& pose) { return pose.translation.data(); }
inline double* rotationBlock(TrafoT<double>& pose) { return pose.rotation.coeffs().data(); }

}  // namespace Ux::Ambula
