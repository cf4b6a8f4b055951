#pragma once
// The rigid transform nearest to a 4x4 matrix (column-major, translation in the last
// column): the translation column and the rotation factor of the upper-left 3x3 block by
// polar decomposition, so that a noisy or scaled block still gives a proper rotation.

#include "ambula/foundation/TrafoT.h"
#include "kv/Vec.h"

namespace Ux::Ambula {

TrafoT<double> rigidTrafoFromMatrix(const Kv_1_1::Mat4d<double>& matrix);

}  // namespace Ux::Ambula
