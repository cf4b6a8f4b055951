/*
 * Keeps planes and spheres in separate maps keyed by id and compares whole sets within a
 * precision. SetOfTargets forwards to the two sets, choosing by argument type when adding and by
 * TargetType when looking up. Adding under an id that is already present in the same map leaves
 * the first entry unchanged, because emplace does not overwrite.
 */
#include "ambula/foundation/SetOfTargets.h"

#include <algorithm>
#include <cmath>

namespace Ux::Ambula {

namespace {

// |a - b|^2 <= precision^2 min(|a|^2, |b|^2): Eigen's relative closeness of two vectors.
// NaN anywhere makes them differ.
template <class Vector>
bool relativelyClose(const Vector& a, const Vector& b, double precision) {
    // Comparing squares avoids the roots. Two vectors of length 100 may lie 1 apart at precision
    // 0.01; a zero vector is close only to another zero vector, which the <= admits.
    return (a - b).squaredNorm() <= precision * precision * std::min(a.squaredNorm(), b.squaredNorm());
}

// Both maps hold the same ids and close(own, other's) holds for each of them; the maps'
// iteration orders do not matter.
template <class Map, class Close>
bool sameIdsAndClose(const Map& own, const Map& other, Close close) {
    // Ids are unique keys, so equal sizes plus every own id found in the other map prove the id
    // sets equal without a second pass.
    if (own.size() != other.size()) return false;
    for (const auto& [id, value] : own) {
        const auto it = other.find(id);
        if (it == other.end() || !close(value, it->second)) return false;
    }
    return true;
}

// The ordered set yields ascending ids, independent of the hash map's order.
template <class Map>
std::set<int> idsOf(const Map& map) {
    std::set<int> ids;
    for (const auto& entry : map) ids.insert(entry.first);
    return ids;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// SetOfPlanes

void SetOfPlanes::addPlane(int id, const Eigen::Vector4d& plane) { planes.emplace(id, plane); }

bool SetOfPlanes::containsPlane(int id) const { return planes.count(id) != 0; }

const Eigen::Vector4d& SetOfPlanes::getPlane(int id) const { return checkedAt(planes, id); }

std::set<int> SetOfPlanes::getPlaneIds() const { return idsOf(planes); }

// This is the live map, not a copy: planes added later show through the reference.
const std::unordered_map<int, Eigen::Vector4d>& SetOfPlanes::getPlanes() const { return planes; }

bool SetOfPlanes::isApprox(const SetOfPlanes& other, double precision) const {
    return sameIdsAndClose(planes, other.planes, [precision](const Eigen::Vector4d& p, const Eigen::Vector4d& q) {
        return relativelyClose(p, q, precision);
    });
}

// ---------------------------------------------------------------------------------------
// SetOfSpheres

void SetOfSpheres::addSphere(int id, const SphereParameters<double>& sphere) { spheres.emplace(id, sphere); }

bool SetOfSpheres::containsSphere(int id) const { return spheres.count(id) != 0; }

const SphereParameters<double>& SetOfSpheres::getSphere(int id) const { return checkedAt(spheres, id); }

std::set<int> SetOfSpheres::getSphereIds() const { return idsOf(spheres); }

const std::unordered_map<int, SphereParameters<double>>& SetOfSpheres::getSpheres() const { return spheres; }

bool SetOfSpheres::isApprox(const SetOfSpheres& other, double precision) const {
    // Centres are compared relative to their distance from the origin, radii absolutely: at
    // precision 0.01, radii 0.100 and 0.104 match but 0.100 and 0.106 do not. The radius test is
    // strict, so at precision 0 even identical spheres differ, whereas identical planes still
    // match.
    return sameIdsAndClose(
        spheres, other.spheres, [precision](const SphereParameters<double>& a, const SphereParameters<double>& b) {
            // The radii differ by less than half a precision step: what
            // rounding (r - r') / precision to the integer 0 means.
            return relativelyClose(a.center, b.center, precision) && a.constantRadius == b.constantRadius &&
                   std::abs(a.radius - b.radius) < 0.5 * std::abs(precision);
        });
}

// ---------------------------------------------------------------------------------------
// SetOfTargets

void SetOfTargets::addTarget(int id, const Eigen::Vector4d& plane) { planes.addPlane(id, plane); }

// A plane and a sphere may share an id, since each kind has its own map; lookups therefore need
// the type too.
void SetOfTargets::addTarget(int id, const SphereParameters<double>& sphere) { spheres.addSphere(id, sphere); }

bool SetOfTargets::contains(TargetType type, int id) const {
    switch (type) {
        case TargetType::Plane:
            return planes.containsPlane(id);
        case TargetType::Sphere:
            return spheres.containsSphere(id);
        default:
            return false;
    }
}

// Two empty sets count as approximately equal.
bool SetOfTargets::isApprox(const SetOfTargets& other, double precision) const {
    return planes.isApprox(other.planes, precision) && spheres.isApprox(other.spheres, precision);
}

}  // namespace Ux::Ambula
