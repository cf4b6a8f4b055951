#pragma once
// Kv_1_1::KvBoundingBoxTraits<T>: the extreme corner of an empty bounding box.

#include <limits>

#include "kv/Vec.h"

namespace Kv_1_1 {

template <class T>
struct KvBoundingBoxTraits {
    // The largest finite value on every axis: the minimum corner of an empty box (its
    // maximum corner is the negated vector).
    static constexpr Vec3d<T> maxVector{std::numeric_limits<T>::max(), std::numeric_limits<T>::max(),
                                        std::numeric_limits<T>::max()};
};

}  // namespace Kv_1_1
