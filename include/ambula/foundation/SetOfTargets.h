#pragma once
// Target sets of a bundle adjustment: planes and spheres under integer ids.
//
// A plane is (nx, ny, nz, d) in Hessian form: unit normal n and n.x = d for every point x of
// the plane, so d n is the foot point of the origin. Plane ids and sphere ids are separate
// name spaces. Inserting an id that is already present keeps the stored target.

#include <set>
#include <unordered_map>

#include <Eigen/Core>

#include "ambula/foundation/CheckedLookup.h"
#include "ambula/foundation/TrafoT.h"
#include "data/Device.h"

namespace Ux::Ambula {

template <class T>
struct SphereParameters {
    Eigen::Matrix<T, 3, 1> center = Eigen::Matrix<T, 3, 1>::Zero();
    T radius = T(0);
    bool constantRadius = false;  // the radius is held constant in a bundle adjustment
};

class SetOfPlanes {
public:
    std::unordered_map<int, Eigen::Vector4d> planes;

    void addPlane(int id, const Eigen::Vector4d& plane);
    bool containsPlane(int id) const;
    // Throws std::out_of_range ("invalid unordered_map<K, T> key") for a missing id.
    const Eigen::Vector4d& getPlane(int id) const;
    std::set<int> getPlaneIds() const;
    const std::unordered_map<int, Eigen::Vector4d>& getPlanes() const;
    // The same ids, and for each id |p - q|^2 <= precision^2 min(|p|^2, |q|^2).
    bool isApprox(const SetOfPlanes& other, double precision) const;
};

class SetOfSpheres {
public:
    std::unordered_map<int, SphereParameters<double>> spheres;

    void addSphere(int id, const SphereParameters<double>& sphere);
    bool containsSphere(int id) const;
    // Throws std::out_of_range ("invalid unordered_map<K, T> key") for a missing id.
    const SphereParameters<double>& getSphere(int id) const;
    std::set<int> getSphereIds() const;
    const std::unordered_map<int, SphereParameters<double>>& getSpheres() const;
    // The same ids, and for each id: centres relatively close (as planes are), equal
    // constantRadius flags, and |r - r'| < precision / 2 (an absolute step for radii).
    bool isApprox(const SetOfSpheres& other, double precision) const;
};

class SetOfTargets {
public:
    SetOfPlanes planes;
    SetOfSpheres spheres;

    void addTarget(int id, const Eigen::Vector4d& plane);
    void addTarget(int id, const SphereParameters<double>& sphere);
    // Planes for TargetType::Plane, spheres for TargetType::Sphere, false for any other type.
    bool contains(TargetType type, int id) const;
    bool isApprox(const SetOfTargets& other, double precision) const;

    // The plane id of this set moved by pose: n' = R(q) n, d' = n' . pose(d n). For a valid
    // pose that is n' = R n, d' = d + n' . t; an invalid pose maps the foot point to zero,
    // so d' = 0. The stored plane enters as constants; derivatives come from the pose.
    // Throws std::out_of_range ("invalid unordered_map<K, T> key") for a missing id.
    template <class T>
    Eigen::Matrix<T, 4, 1> getTransformedPlane(int id, const TrafoT<T>& pose) const {
        const Eigen::Vector4d& plane = checkedAt(planes.planes, id);
        const Eigen::Matrix<T, 3, 1> n = plane.head<3>().cast<T>();
        const Eigen::Matrix<T, 3, 1> foot = (plane[3] * plane.head<3>()).cast<T>();
        return hessianPlane<T>(TrafoT<T>::rotate(pose.rotation, n), pose * foot);
    }
};

}  // namespace Ux::Ambula
