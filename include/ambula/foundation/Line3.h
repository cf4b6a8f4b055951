#pragma once
// Line3<T, Info>: a 3D line segment with a payload: the points origin + t direction for t
// from tStart to tEnd (direction unit). A plain value; copies carry the payload.

#include <Eigen/Core>

template <class T, class Info>
struct Line3 {
    Eigen::Matrix<T, 3, 1> origin = Eigen::Matrix<T, 3, 1>::Zero();
    Eigen::Matrix<T, 3, 1> direction = Eigen::Matrix<T, 3, 1>::UnitX();
    T tStart = T(0);
    T tEnd = T(0);
    Info info{};

    Eigen::Matrix<T, 3, 1> pointAt(T t) const { return origin + t * direction; }
    Eigen::Matrix<T, 3, 1> start() const { return pointAt(tStart); }
    Eigen::Matrix<T, 3, 1> end() const { return pointAt(tEnd); }
};
