#pragma once
// PlaneTarget: a planar target: a position on the plane, the unit normal, a right-handed
// frame of two unit in-plane axes (majAxis x minAxis = normal) and the plane's half-extents
// along them, plus the target's id.
//
// Built from a normal and a position, the axes are chosen from the normal alone (the
// major axis is the normal crossed with the coordinate axis least aligned with it) and
// the extents are 0. setFromPlaneFit takes the fit's centre, normal, first axis and
// extents; the minor axis is normal x major axis, which keeps the frame a rotation also
// after the caller turned the fit's normal around. A zero or non-finite normal means "no
// plane": the normal is stored as (0, 0, 0), the axes are the x and y axes and the
// orientation is the identity.
//
// orientation() is the rotation whose columns are (majAxis, minAxis, normal); it takes
// plane coordinates into the frame of the position: orientation()^T (p - position) gives
// the in-plane coordinates along the two axes and the signed distance from the plane.

#include <Eigen/Core>

#include "ux/LSFitPlane.h"

class PlaneTarget {
public:
    // Normal (0, 0, 1) at the origin.
    PlaneTarget();
    // The normal is normalised.
    PlaneTarget(const Eigen::Vector3d& normal, const Eigen::Vector3d& position);

    void setFromPlaneFit(const Ux::LSFitPlane::PlaneParam& fit);

    const Eigen::Vector3d& normal() const noexcept { return normal_; }
    const Eigen::Vector3d& position() const noexcept { return position_; }
    void setPosition(const Eigen::Vector3d& position) { position_ = position; }
    const Eigen::Vector3d& majAxis() const noexcept { return majAxis_; }
    const Eigen::Vector3d& minAxis() const noexcept { return minAxis_; }
    double majExtent() const noexcept { return majExtent_; }
    double minExtent() const noexcept { return minExtent_; }
    Eigen::Matrix3d orientation() const;

    // -1 until an id is set.
    int id() const noexcept { return id_; }
    void setId(int id) noexcept { id_ = id; }

private:
    void setFrame(const Eigen::Vector3d& normal, const Eigen::Vector3d& majorHint);

    Eigen::Vector3d normal_;
    Eigen::Vector3d position_;
    Eigen::Vector3d majAxis_;
    Eigen::Vector3d minAxis_;
    double majExtent_ = 0.0;
    double minExtent_ = 0.0;
    int id_ = -1;
};
