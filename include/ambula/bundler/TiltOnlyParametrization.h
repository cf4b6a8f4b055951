#pragma once
// TiltOnlyParametrization: a quaternion (x, y, z, w) that may only turn about its own first
// two axes, x (+) delta = x * (s d0, s d1, 0, c) with theta = |delta|, s = sin(theta)/theta
// and c = cos(theta); below theta = 1e-6 (and for NaN) s = c = 1. For a level pose the two
// axes are the horizontal ones: the rotation can roll and pitch but not turn in yaw.
// Used as ceres::AutoDiffLocalParameterization<TiltOnlyParametrization, 4, 2>.

#include <cmath>

namespace Ux::Ambula {

struct TiltOnlyParametrization {
    template <class T>
    bool operator()(const T* x, const T* delta, T* xPlusDelta) const {
        using std::cos;
        using std::sin;
        using std::sqrt;
        const T theta = sqrt(delta[0] * delta[0] + delta[1] * delta[1]);
        T s(1.0), c(1.0);
        if (theta >= T(1e-6)) {
            s = sin(theta) / theta;
            c = cos(theta);
        }
        const T d0 = s * delta[0];
        const T d1 = s * delta[1];
        xPlusDelta[0] = c * x[0] + d0 * x[3] - d1 * x[2];
        xPlusDelta[1] = c * x[1] + d1 * x[3] + d0 * x[2];
        xPlusDelta[2] = c * x[2] + d1 * x[0] - d0 * x[1];
        xPlusDelta[3] = c * x[3] - d0 * x[0] - d1 * x[1];
        return true;
    }
};

}  // namespace Ux::Ambula
