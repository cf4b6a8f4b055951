/*
 * Turns detected lines into straight lines fitted in the world frame, and moves lines already
 * built when the trajectory or the device transforms change. makeLine has convertToBaseLine fit
 * one base line per pixel column at the pose of that column's time, then takes the normal from the
 * points (Quibo) or from the detection (Hokuyo). A finished line holds two base lines for either
 * device. Each base line keeps its time and the inverse of its pose, which getNewLines needs to
 * take the old pose out before it applies the new one.
 */
#include <cmath>

#include <opencv2/imgproc.hpp>

#include "ambula/foundation/CheckedLookup.h"
#include "ambula/foundation/InternalError.h"
#include "ambula/foundation/ParallelFor.h"
#include "ambula/lines/LineCorrespondences.h"
#include "ambula/lines/Normal16.h"
#include "data/TimeConversion.h"

namespace Ux::Ambula {

namespace {

double seconds(long long t) { return TimeConversion::convertToSeconds(t); }

// rowOfParameter: the fractional pixel row that looks at the point of parameter s, from the
// viewing angle atan2(s - U, d) of that point seen from the device, linear in the angle
// between the line's end rows.
std::function<double(double)> rowOfParameterFunction(const LineCorrespondencesBase::Line::BaseLine& b, int firstRow,
                                                     int lastRow) {
    const Eigen::Vector3d origin = b.origin.cast<double>();
    const Eigen::Vector3d direction = b.direction.cast<double>();
    const Eigen::Vector3d device = b.info.devicePosition.cast<double>();
    // u is the parameter of the point on the line nearest the device and d its distance, which
    // holds only for a direction of unit length.
    const double u = direction.dot(device - origin);
    const double d = (device - (origin + u * direction)).norm();
    const double a0 = std::atan2(static_cast<double>(b.tStart) - u, d);
    const double a1 = std::atan2(static_cast<double>(b.tEnd) - u, d);
    // Rows per radian. With d = 2, end parameters u - 2 and u + 2 and rows 100 to 200, the angles
    // are -pi/4 and pi/4 and k is about 63.7; s = u + 1 then gives row 179.5, where interpolating
    // in s would give 175.
    double k = static_cast<double>(lastRow - firstRow) / (a1 - a0);
    // Equal end angles divide by zero; with k = 0 every parameter maps to the first row.
    if (!std::isfinite(k)) k = 0.0;
    const double first = firstRow;
    return [a0, k, first, d, u](double s) { return first + k * (std::atan2(s - u, d) - a0); };
}

}  // namespace

// Gives one base line per column, or an empty vector as soon as one column fails, so a line is
// never returned in part. World points are appended to points without clearing it, and those
// gathered before a failure stay there.
std::vector<LineCorrespondencesBase::Line::BaseLine> LineCorrespondencesBase::convertToBaseLine(
    const Trajectory& trajectory, const TrafoT<double>& deviceTrafo, const LinesDetection::Result& result,
    const LinesDetection::Result::Line& line, std::vector<Kv_1_1::Vec3d<double>>& points, bool checkPoints) const {
    const LinesDetection::PointAccessorI& accessor = *result.accessor;
    const auto* convertParams = getParams()->lineCorrespondences_ConvertToBaseLineParams();
    const LinesDetection::Cell first = line.firstPixel, last = line.lastPixel;
    std::vector<Line::BaseLine> baseLines;
    for (int c = first.x; c <= last.x; ++c) {
        long long t1 = 0, t2 = 0;
        if (!accessor.getPointTime(first.y, c, t1) || !accessor.getPointTime(last.y, c, t2)) return {};
        if (!trajectory.contains(seconds(t1)) || !trajectory.contains(seconds(t2))) return {};
        // One pose at the middle time serves the whole column; the platform's motion between its
        // first and last row is not modelled.
        const long long t = (t1 + t2) / 2;
        const TrafoT<double> pose = trajectory.sample(seconds(t));
        const TrafoT<double> devicePose = pose * deviceTrafo;

        std::vector<Eigen::Vector3f> column;
        for (int r = line.from.y; r <= line.to.y; ++r) {
            const LinesDetection::Cell pixel = accessor.gridToPixel({line.from.x, r});
            const Eigen::Vector3d p = accessor.getPoint(pixel.y, c).cast<double>();
            // A missing return is never a point; near points only count without the check.
            if (p.isZero(0.0)) continue;
            if (checkPoints && p.squaredNorm() < 0.1) continue;
            const Eigen::Vector3d world = devicePose * p;
            points.emplace_back(world.x(), world.y(), world.z());
            column.push_back(world.cast<float>());
        }
        if (column.size() < 4) return {};

        const cv::Mat mat(static_cast<int>(column.size()), 1, CV_32FC3, column.data());
        cv::Vec6f fit;
        cv::fitLine(mat, fit, cv::DIST_L2, 0, convertParams->AcceptRadius(), convertParams->AcceptAngle());
        Line::BaseLine b;
        // fitLine returns the unit direction in the first three values and a point on the line in
        // the last three.
        b.direction = Eigen::Vector3f(fit[0], fit[1], fit[2]);
        b.origin = Eigen::Vector3f(fit[3], fit[4], fit[5]);
        b.tStart = b.direction.dot(column.front() - b.origin);
        b.tEnd = b.direction.dot(column.back() - b.origin);
        // Turns the direction so that the parameter grows from the first point to the last. tStart
        // still belongs to the first point afterwards, as the row function below relies on.
        if (b.tStart > b.tEnd) {
            b.direction = -b.direction;
            b.tStart = -b.tStart;
            b.tEnd = -b.tEnd;
        }
        double sum = 0.0;
        const bool increasing = b.direction.dot(column.front() - b.origin) < b.direction.dot(column.back() - b.origin);
        float previous = 0.0f;
        for (std::size_t i = 0; i < column.size(); ++i) {
            const Eigen::Vector3f d = column[i] - b.origin;
            const float along = b.direction.dot(d);
            sum += static_cast<double>((d - along * b.direction).squaredNorm());
            // The points must advance along the line in row order; a single step back rejects the
            // whole detection, while equal positions pass.
            if (checkPoints && i > 0 && (increasing ? along < previous : along > previous)) return {};
            previous = along;
        }
        b.info.rmsDistance = static_cast<float>(std::sqrt(sum / static_cast<double>(column.size())));
        b.info.time = t;
        b.info.worldToPlatform = pose.inverse();
        b.info.column = c;
        b.info.devicePosition = (devicePose * Eigen::Vector3d::Zero()).cast<float>();
        // Must follow the flip and the device position, since the function computes its constants
        // from them now. It captures numbers only, so moving b afterwards does not affect it.
        b.info.rowOfParameter = rowOfParameterFunction(b, first.y, last.y);
        baseLines.push_back(std::move(b));
    }
    return baseLines;
}

bool LineCorrespondencesBase::makeLine(const Trajectory& trajectory, const TrafoT<double>& deviceTrafo,
                                       const LinesDetection::Result& result,
                                       const LinesDetection::Result::Line& detected, std::uint8_t detectionIndex,
                                       Device device, Line& out) const {
    static const char* const body = "Ux::Ambula::LineCorrespondencesBase::setupLineIntersectionGraph";
    std::vector<Kv_1_1::Vec3d<double>> points;
    std::vector<Line::BaseLine> baseLines = convertToBaseLine(trajectory, deviceTrafo, result, detected, points, true);
    // Tested before the counts below, so a failed conversion returns false instead of throwing.
    // out is written only after the last check and is untouched on false.
    if (baseLines.empty()) return false;
    Eigen::Vector3d n;
    if (device == Device::Quibo) {
        if (baseLines.size() != 2) AMBULA_THROW_AS(body, "Quibo lines must always consist of two base lines.");
        if (points.size() < 4) return false;
        n = Ux::LSFitPlane().fit(points, false).normal;
        const Eigen::Vector3d firstPoint(points[0].x, points[0].y, points[0].z);
        // Makes the normal face the device: with the device at the origin, a point at (3, 0, 0)
        // and n = (1, 0, 0), the product is 3 and n becomes (-1, 0, 0).
        if ((firstPoint - baseLines[0].info.devicePosition.cast<double>()).dot(n) > 0.0) n = -n;
    } else if (device == Device::Hokuyo) {
        if (baseLines.size() != 1) AMBULA_THROW_AS(body, "Hokuyo lines must always consist of one base line.");
        const TrafoT<double> devicePose = trajectory.sample(seconds(baseLines[0].info.time)) * deviceTrafo;
        n = devicePose.rotation * unpackNormal16(detected.packedNormal);
        // A copy, because assign below overwrites the element it comes from.
        const Line::BaseLine b = baseLines[0];
        // A single profile gives one base line, so it is doubled sideways, across both normal and
        // direction. With n = (1, 0, 0), direction (0, 1, 0) and a shift of 0.1, the copies lie at
        // z offsets of +0.1 and -0.1.
        const Eigen::Vector3f o =
            static_cast<float>(getParams()->ShiftLineForDuplication_zDir()) * n.cast<float>().cross(b.direction);
        baseLines.assign(2, b);
        baseLines[0].origin = b.origin + o;
        baseLines[1].origin = b.origin - o;
    } else {
        AMBULA_THROW_AS(body, "Unknown device.");
    }
    out.baseLines = {baseLines.front(), baseLines.back()};
    out.normal = n.cast<float>();
    out.normalToZ = Eigen::Quaternionf::FromTwoVectors(out.normal, Eigen::Vector3f::UnitZ());
    out.normalUncertainty = detected.normalUncertainty;
    out.detectionIndex = detectionIndex;
    out.device = device;
    out.inFeature = false;
    out.detectedLine = detected;
    out.antiCorrespondences.clear();
    return true;
}

std::vector<LineCorrespondencesBase::Line> LineCorrespondencesBase::getNewLines(
    const std::unordered_map<Device, TrafoT<double>>& newDeviceTrafos, const TrajectoryData& newTrajectoryData) const {
    const Trajectory trajectory = newTrajectoryData.buildTrajectoryFromTrajectoryNodes(Device::Hokuyo);
    std::map<Device, TrafoT<double>> corrections;
    for (const auto& [device, trafo] : newDeviceTrafos)
        corrections[device] = trafo * checkedAt(deviceTrafos, device).inverse();
    // Works on a copy, so the stored lines stay as they are. Each pass of the loop changes only
    // its own element and needs no lock.
    std::vector<Line> moved = lines;
    Ux::Ambula::parallelFor(std::size_t(0), moved.size(), [&](std::size_t i) {
        Line& line = moved[i];
        const TrafoT<double>& correction = checkedAt(corrections, line.device);
        std::vector<Eigen::Quaternionf> rotations;
        for (Line::BaseLine& b : line.baseLines) {
            const double t = seconds(b.info.time);
            // A base line outside the new trajectory keeps its old place and has no say in the
            // normal.
            if (!trajectory.contains(t)) continue;
            const TrafoT<double> pose = trajectory.sample(t);
            // Read from the right: old world to platform, old to new device mounting, platform to
            // new world. tStart and tEnd stay valid because a rigid move keeps lengths along the
            // line.
            const TrafoT<double> m = pose * correction * b.info.worldToPlatform;
            const Eigen::Quaternionf q = m.rotation.cast<float>();
            const Eigen::Vector3f shift = m.translation.cast<float>();
            b.direction = q * b.direction;
            b.origin = q * b.origin + shift;
            b.info.worldToPlatform = pose.inverse();
            rotations.push_back(q);
        }
        if (rotations.empty()) return;
        const Eigen::Quaternionf& q0 = rotations.front();
        const Eigen::Quaternionf& q1 = rotations.back();
        const float c = q0.coeffs().dot(q1.coeffs());
        float w0 = 0.5f, w1 = 0.5f;
        // Halfway spherical interpolation of the two rotations. For turns 60 degrees apart c is
        // 0.866, theta 30 degrees and both weights 0.518; near c = 1 sin(theta) vanishes, so plain
        // halves are used.
        if (std::abs(c) < 0.9999999f) {
            const float theta = std::acos(std::abs(c));
            w0 = w1 = std::sin(theta / 2.0f) / std::sin(theta);
        }
        // q and -q are the same rotation; the sign change takes the shorter way between them.
        if (c < 0.0f) w1 = -w1;
        const Eigen::Vector4f h = w0 * q0.coeffs() + w1 * q1.coeffs();
        const Eigen::Vector3f u = h.head<3>();
        const float w = h.w();
        const Eigen::Vector3f v = line.normal;
        // Rotates v by the unit quaternion (u, w); the normal is a direction, so no shift is
        // applied.
        line.normal = v + 2.0f * w * u.cross(v) + 2.0f * u.cross(u.cross(v));
    });
    return moved;
}

}  // namespace Ux::Ambula
