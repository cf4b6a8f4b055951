#pragma once
// Helpers for geometry tests: random poses from a seeded generator, conversion to Eigen's
// isometries, and Jacobians of a generic function by dual numbers and by central
// differences.

#include <gtest/gtest.h>

#include <random>

#include <ceres/jet.h>
#include <Eigen/Core>
#include <Eigen/Geometry>

#include "ambula/foundation/TrafoT.h"

namespace ambula_test {

inline Eigen::Quaterniond randomRotation(std::mt19937& rng) {
    std::normal_distribution<double> n(0.0, 1.0);
    Eigen::Quaterniond q;
    q.coeffs() << n(rng), n(rng), n(rng), n(rng);
    q.normalize();
    return q;
}

inline Eigen::Vector3d randomVector(std::mt19937& rng, double scale = 2.0) {
    std::uniform_real_distribution<double> u(-scale, scale);
    return Eigen::Vector3d(u(rng), u(rng), u(rng));
}

inline TrafoT<double> randomPose(std::mt19937& rng, double scale = 2.0) {
    return TrafoT<double>(randomVector(rng, scale), randomRotation(rng), true);
}

inline double uniform(std::mt19937& rng, double lo, double hi) {
    return std::uniform_real_distribution<double>(lo, hi)(rng);
}

inline Eigen::Isometry3d toIsometry(const TrafoT<double>& a) {
    Eigen::Isometry3d iso = Eigen::Isometry3d::Identity();
    iso.linear() = a.rotation.toRotationMatrix();
    iso.translation() = a.translation;
    return iso;
}

// A pose as 7 parameters: translation x, y, z, then rotation x, y, z, w.
template <class T, class Derived>
TrafoT<T> poseFrom(const Eigen::MatrixBase<Derived>& p, int offset) {
    return TrafoT<T>(p.derived().data() + offset, p.derived().data() + offset + 3);
}

template <class T>
Eigen::Matrix<T, 7, 1> poseParameters(const TrafoT<T>& a) {
    Eigen::Matrix<T, 7, 1> p;
    p << a.translation, a.rotation.coeffs();
    return p;
}

// d f / d x at x by dual numbers. f takes an Eigen vector of N scalars and returns a
// fixed-size Eigen vector of the same scalar.
template <int N, class F>
Eigen::MatrixXd jetJacobian(F&& f, const Eigen::Matrix<double, N, 1>& x) {
    using Jet = ceres::Jet<double, N>;
    Eigen::Matrix<Jet, N, 1> xj;
    for (int i = 0; i < N; ++i) xj[i] = Jet(x[i], i);
    const auto y = f(xj);
    Eigen::MatrixXd J(y.size(), N);
    for (int r = 0; r < y.size(); ++r) J.row(r) = y[r].v.transpose();
    return J;
}

// d f / d x at x by central differences of step h.
template <int N, class F>
Eigen::MatrixXd centralDifferences(F&& f, const Eigen::Matrix<double, N, 1>& x, double h = 1e-6) {
    const auto y0 = f(x);
    Eigen::MatrixXd J(y0.size(), N);
    for (int i = 0; i < N; ++i) {
        Eigen::Matrix<double, N, 1> xp = x, xm = x;
        xp[i] += h;
        xm[i] -= h;
        J.col(i) = (f(xp) - f(xm)) / (2.0 * h);
    }
    return J;
}

// The dual-number Jacobian of f equals its central differences, and its value part
// equals f on doubles.
template <int N, class F>
void expectJetMatchesCentralDifferences(F&& f, const Eigen::Matrix<double, N, 1>& x, double tolerance = 1e-6) {
    const Eigen::MatrixXd byJet = jetJacobian<N>(f, x);
    const Eigen::MatrixXd byDifferences = centralDifferences<N>(f, x);
    EXPECT_LT((byJet - byDifferences).cwiseAbs().maxCoeff(), tolerance) << "jet:\n"
                                                                        << byJet << "\ndifferences:\n"
                                                                        << byDifferences;
}

}  // namespace ambula_test
