#pragma once
// Ux::Polar3d<T>: a point in polar coordinates: distance r, azimuth phi in [0, 2*pi) and
// polar angle theta from the +z axis in [0, pi]. Instances: float and double.

#include <Eigen/Core>

namespace Ux {

template <class T>
class Polar3d {
public:
    using Point = Eigen::Matrix<T, 3, 1>;

    T r;
    T phi;
    T theta;

    // Fields are left unset, as the framework's default constructor does.
    Polar3d() = default;
    explicit Polar3d(const Point& cartesian) { setFromCartesian(cartesian); }
    Polar3d(const Polar3d&) = default;
    Polar3d& operator=(const Polar3d&) = default;
    virtual ~Polar3d() = default;

    // Writes (r sin(theta) cos(phi), r sin(theta) sin(phi), r cos(theta)) into point.
    virtual Point& toCartesian(Point& point) const;
    virtual void setFromCartesian(const Point& point);
    // Builds a copy of this object in memory (at least sizeof(Polar3d) suitably aligned bytes).
    virtual Polar3d* copyTo(void* memory) const;
    virtual void assign(const Polar3d& other);
    // True when direction is at least tolerance away from the z axis: | |d.z| - 1 | >= tolerance.
    virtual bool isOffPole(const Point& direction, double tolerance) const;
    // A new instance on the heap with unset fields; the caller owns it.
    virtual Polar3d* create() const;
};

extern template class Polar3d<float>;
extern template class Polar3d<double>;

}  // namespace Ux
