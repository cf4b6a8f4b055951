#pragma once
// Scoring of detected lines against the synthetic rig's ground truth: which surface a line
// lies on (the majority of its pixels or beams) and the true plane normal seen from a
// sensor position.

#include <cmath>
#include <map>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "ambula/lines/LinesDetection.h"
#include "sim/Scene.h"
#include "sim/SimulatedScan.h"

namespace ambula_test {

struct LineSurface {
    int surfaceId = -1;     // the majority surface, -1 for none
    double fraction = 0.0;  // the share of the pixels or beams on it
};

inline LineSurface majoritySurface(const std::vector<int>& ids) {
    std::map<int, int> counts;
    for (int id : ids) ++counts[id];
    LineSurface best;
    int bestCount = 0;
    for (const auto& [id, count] : counts) {
        if (count > bestCount) {
            best.surfaceId = id;
            bestCount = count;
        }
    }
    if (!ids.empty()) best.fraction = static_cast<double>(bestCount) / static_cast<double>(ids.size());
    return best;
}

// The surface of a scanner line: the majority over its pixel box (both columns).
inline LineSurface scannerLineSurface(const sim::SimulatedScan& scan,
                                      const Ux::Ambula::LinesDetection::Result::Line& line) {
    std::vector<int> ids;
    for (int column = line.firstPixel.x; column <= line.lastPixel.x; ++column)
        for (int row = line.firstPixel.y; row <= line.lastPixel.y; ++row) ids.push_back(scan.surfaceAt(row, column));
    return majoritySurface(ids);
}

// The surface of a line-LIDAR line: the majority over the beams of rows first ... last - 1.
inline LineSurface lineLidarLineSurface(const std::vector<int>& beamSurfaces,
                                        const Ux::Ambula::LinesDetection::Result::Line& line) {
    std::vector<int> ids;
    for (int row = line.from.y; row < line.to.y; ++row) ids.push_back(beamSurfaces.at(static_cast<std::size_t>(row)));
    return majoritySurface(ids);
}

inline bool isPlane(const sim::Scene& scene, int id) {
    return id >= 0 && scene.surface(id).kind == sim::SurfaceKind::Plane;
}

// The unit normal of plane surface `id`, turned towards a sensor at `position`.
inline Eigen::Vector3d planeNormalFacing(const sim::Scene& scene, int id, const Eigen::Vector3d& position) {
    const Eigen::Vector4d& plane = scene.surface(id).plane;
    const Eigen::Vector3d n = plane.head<3>();
    return n.dot(position) - plane.w() < 0.0 ? Eigen::Vector3d(-n) : n;
}

// Whether two surfaces are one plane: the same surface, or two planes within 1 degree and
// 1.5 cm of each other.
inline bool coplanar(const sim::Scene& scene, int a, int b) {
    if (a == b) return a >= 0;
    if (!isPlane(scene, a) || !isPlane(scene, b)) return false;
    const Eigen::Vector4d& pa = scene.surface(a).plane;
    const Eigen::Vector4d& pb = scene.surface(b).plane;
    const double c = pa.head<3>().dot(pb.head<3>());
    if (std::abs(c) < std::cos(M_PI / 180.0)) return false;
    return std::abs(pa.w() - (c > 0 ? pb.w() : -pb.w())) < 0.015;
}

inline double distanceToPlane(const sim::Scene& scene, int id, const Eigen::Vector3d& p) {
    const Eigen::Vector4d& plane = scene.surface(id).plane;
    return std::abs(plane.head<3>().dot(p) - plane.w());
}

inline double angleDegrees(const Eigen::Vector3d& a, const Eigen::Vector3d& b) {
    return std::atan2(a.cross(b).norm(), a.dot(b)) * 180.0 / M_PI;
}

}  // namespace ambula_test
