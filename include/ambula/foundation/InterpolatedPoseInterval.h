#pragma once
// The pose inside one node interval, prepared once per change of the two node poses and
// then evaluated cheaply at any fraction x, with analytic Jacobians with respect to the
// two nodes' parameter blocks (rotation x, y, z, w; translation x, y, z).
//
//   RotationInterval     slerp between two end rotations; caches the ends as dual numbers
//                        over both node rotation blocks and the angle between them.
//   TranslationInterval  linear blend between two end translations; caches the ends as dual
//                        numbers over both nodes' rotation and translation blocks.
//   InterpolatedPoseInterval
//                        the sub-interval [startFraction, endFraction] of the node interval
//                        with an offset composed on the right at each end:
//                          end pose at f = interpolate(node0, node1, f) * offset,
//                          pose at x     = interpolate(end pose at startFraction,
//                                                      end pose at endFraction, x).
//   InterpolatedPoseInterval_TimeInt
//                        the same sub-interval given by integer times.
//
// Jacobians are row-major; J0 belongs to the first (start) node, J1 to the second. A 4x4
// rotation Jacobian has a row per output coefficient x, y, z, w and a column per
// coefficient of the node's rotation block; a 3x7 translation Jacobian has the node's
// rotation block in columns 0-3 and its translation block in columns 4-6.
//
// The caches live inline: copies carry them (a copy evaluates like its source without a
// new update), and neither update nor evaluation allocates. Evaluation is const and may
// run on many threads at once; update must not overlap an evaluation of the same object.

#include <ceres/jet.h>
#include <Eigen/Core>
#include <Eigen/Geometry>

#include "ambula/foundation/TrafoT.h"

namespace Ux::Ambula {

class RotationInterval {
public:
    // Slots 0-3: the first node's rotation block x, y, z, w; slots 4-7: the second node's.
    using Jet = ceres::Jet<double, 8>;
    using Jacobian = Eigen::Matrix<double, 4, 4, Eigen::RowMajor>;

    struct Cache {
        Eigen::Matrix<Jet, 4, 1> q0Jet;  // start rotation x, y, z, w with its derivatives
        Eigen::Matrix<Jet, 4, 1> q1Jet;  // end rotation
        Eigen::Quaterniond q0 = Eigen::Quaterniond(0.0, 0.0, 0.0, 0.0);
        Eigen::Quaterniond q1 = Eigen::Quaterniond(0.0, 0.0, 0.0, 0.0);
        Jet theta;            // acos(|q0 . q1|)
        Jet invSinTheta;      // 1 / sin(theta)
        bool linear = false;  // |q0 . q1| >= 1 - 2^-52: linear weights, theta unused
        bool flip = false;    // q0 . q1 < 0 (or NaN): the weight of q1 is negated
    };

    // A zeroed cache: evaluations give the zero quaternion until the first update.
    RotationInterval() = default;

    // q0 and q1 with their derivatives: dq0dFirst = dq0/d(first block), dq0dSecond =
    // dq0/d(second block), then q1's pair second block first: dq1dSecond, dq1dFirst.
    void update(const Eigen::Quaterniond& q0, const Eigen::Quaterniond& q1, const Jacobian& dq0dFirst,
                const Jacobian& dq0dSecond, const Jacobian& dq1dSecond, const Jacobian& dq1dFirst);

    // The rotation at x, times offset on the right when offset is given. Any pointer may be
    // null; Jacobians are written only where asked. Returns true.
    bool Evaluate(double x, Eigen::Quaterniond* q, Jacobian* J0, Jacobian* J1, const Eigen::Quaterniond* offset) const;

    // The rotation at x as x, y, z, w; the two integers are not used.
    bool operator()(double x, int, int, double* q) const;

    const Cache* getCache() const { return &cache_; }

private:
    Cache cache_;
};

class TranslationInterval {
public:
    // Slots 0-3: first node rotation x, y, z, w; 4-6: first node translation; 7-10: second
    // node rotation; 11-13: second node translation.
    using Jet = ceres::Jet<double, 14>;
    using Jacobian = Eigen::Matrix<double, 3, 7, Eigen::RowMajor>;

    struct Cache {
        Eigen::Matrix<Jet, 3, 1> startJet;  // translation at the start of the sub-interval
        Eigen::Matrix<Jet, 3, 1> endJet;    // translation at its end
        Eigen::Vector3d start = Eigen::Vector3d::Zero();
        Eigen::Vector3d end = Eigen::Vector3d::Zero();
    };

    TranslationInterval() = default;

    // The translations of interpolate(node0, node1, f) * offset at f = startFraction and
    // f = endFraction; they depend on the node rotations wherever an offset translates.
    // The transforms' valid flags play no part.
    void update(double startFraction, double endFraction, const TrafoT<double>& node0, const TrafoT<double>& node1,
                const TrafoT<double>& offset0, const TrafoT<double>& offset1);

    // (1 - x) start + x end; Jacobians written only where asked.
    void Evaluate(double x, Eigen::Vector3d& t, Jacobian* J0, Jacobian* J1) const;

    // The translation at x as x, y, z; the integers are not used. Returns true.
    bool operator()(double x, int, int, int, int, double* t) const;

private:
    Cache cache_;
};

struct InterpolatedPoseInterval {
    double startFraction;
    double endFraction;
    TrafoT<double> offset0;
    TrafoT<double> offset1;
    RotationInterval rotationInterval;
    TranslationInterval translationInterval;

    explicit InterpolatedPoseInterval(double startFraction = 0.0, double endFraction = 1.0,
                                      const TrafoT<double>& offset0 = TrafoT<double>::identity(),
                                      const TrafoT<double>& offset1 = TrafoT<double>::identity());

    // Recomputes both caches from the two node poses.
    void update(const TrafoT<double>& node0, const TrafoT<double>& node1);

    // The pose at x (0 at startFraction, 1 at endFraction) into out; out.valid is kept.
    // On dual numbers the value parts are set and the Jacobians go to the derivative slots
    // rotationSlot0/1 (4 each: the rotation blocks of the first and second node) and
    // translationSlot0/1 (3 each: their translation blocks); every other slot of out is
    // left as it was. The double form ignores the slots. Returns true; false, with out
    // untouched, when a slot range does not lie inside the dual number. Instantiated for
    // double, ceres::Jet<double, 25> and ceres::Jet<double, 28>.
    template <class T>
    bool operator()(double x, int rotationSlot0, int rotationSlot1, int translationSlot0, int translationSlot1,
                    TrafoT<T>& out) const;
};

struct InterpolatedPoseInterval_TimeInt {
    long long nodeStart;
    long long nodeEnd;
    long long start;
    long long end;
    InterpolatedPoseInterval interval;

    // start = end = -1 selects the whole node interval; any other pair is taken literally.
    InterpolatedPoseInterval_TimeInt(long long nodeStart, long long nodeEnd, long long start, long long end,
                                     const TrafoT<double>& offset0, const TrafoT<double>& offset1);

    void update(const TrafoT<double>& node0, const TrafoT<double>& node1) { interval.update(node0, node1); }
};

extern template bool InterpolatedPoseInterval::operator()(double, int, int, int, int, TrafoT<double>&) const;
extern template bool InterpolatedPoseInterval::operator()(double, int, int, int, int,
                                                          TrafoT<ceres::Jet<double, 25>>&) const;
extern template bool InterpolatedPoseInterval::operator()(double, int, int, int, int,
                                                          TrafoT<ceres::Jet<double, 28>>&) const;

}  // namespace Ux::Ambula
