#include "ambula/foundation/InterpolatedPoseInterval.h"

#include <cmath>
#include <type_traits>

#include "data/TimeConversion.h"

namespace Ux::Ambula {

namespace {

// r * o (Hamilton product, o on the right) for r given as coefficients x, y, z, w of any
// scalar and a constant quaternion o; the formulas of TrafoT's product.
template <class S>
Eigen::Matrix<S, 4, 1> multiplyRight(const Eigen::Matrix<S, 4, 1>& r, const Eigen::Quaterniond& o) {
    const S& x = r[0];
    const S& y = r[1];
    const S& z = r[2];
    const S& w = r[3];
    Eigen::Matrix<S, 4, 1> out;
    out[0] = w * o.x() + x * o.w() + y * o.z() - z * o.y();
    out[1] = w * o.y() - x * o.z() + y * o.w() + z * o.x();
    out[2] = w * o.z() + x * o.y() - y * o.x() + z * o.w();
    out[3] = w * o.w() - x * o.x() - y * o.y() - z * o.z();
    return out;
}

// The slerp weights of q0 and q1 at x from the cached angle, on doubles (S = double, the
// value parts) or on the rotation model's dual numbers. Both scalars run the same
// operations, so the plain path reproduces the value part of the derivative path exactly.
template <class S>
void slerpWeights(const RotationInterval::Cache& c, const S& theta, const S& invSinTheta, double x, S& s0, S& s1) {
    using std::sin;
    if (c.linear) {
        s0 = S(1.0 - x);
        s1 = S(x);
    } else {
        s0 = sin(S(1.0 - x) * theta) * invSinTheta;
        s1 = sin(S(x) * theta) * invSinTheta;
    }
    if (c.flip) s1 = -s1;
}

// The translation of interpolate(node0, node1, f) * offset with its derivatives with
// respect to both nodes' blocks (the slots of TranslationInterval::Jet):
//   t(f) = t0 + (t1 - t0) f + R(q(f)) offset.t,
// q(f) being the slerp of the node rotations, whose derivatives with respect to the two
// rotation blocks come from their rotation interval. This is the translation of TrafoT's
// interpolate and compose, differentiated without carrying all 14 slots through the
// inverse cosine and the quaternion product.
Eigen::Matrix<TranslationInterval::Jet, 3, 1> offsetTranslationAt(const RotationInterval& nodeRotations, double f,
                                                                  const TrafoT<double>& node0,
                                                                  const TrafoT<double>& node1,
                                                                  const Eigen::Vector3d& offsetTranslation) {
    using Jet8 = RotationInterval::Jet;
    Eigen::Quaterniond q;
    RotationInterval::Jacobian dq0, dq1;
    nodeRotations.Evaluate(f, &q, &dq0, &dq1, nullptr);
    Eigen::Quaternion<Jet8> qJet;
    for (int i = 0; i < 4; ++i) {
        Eigen::Matrix<double, 8, 1> d;
        d << dq0.row(i).transpose(), dq1.row(i).transpose();
        qJet.coeffs()[i] = Jet8(q.coeffs()[i], d);
    }
    const Eigen::Matrix<Jet8, 3, 1> rotated = TrafoT<Jet8>::rotate(qJet, offsetTranslation.cast<Jet8>());
    const Eigen::Vector3d blended = node0.translation + (node1.translation - node0.translation) * f;

    Eigen::Matrix<TranslationInterval::Jet, 3, 1> t;
    for (int i = 0; i < 3; ++i) {
        t[i].a = blended[i] + rotated[i].a;
        t[i].v.setZero();
        t[i].v.segment<4>(0) = rotated[i].v.head<4>();
        t[i].v[4 + i] = 1.0 - f;
        t[i].v.segment<4>(7) = rotated[i].v.tail<4>();
        t[i].v[11 + i] = f;
    }
    return t;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// RotationInterval

void RotationInterval::update(const Eigen::Quaterniond& q0, const Eigen::Quaterniond& q1, const Jacobian& dq0dFirst,
                              const Jacobian& dq0dSecond, const Jacobian& dq1dSecond, const Jacobian& dq1dFirst) {
    Cache& c = cache_;
    for (int i = 0; i < 4; ++i) {
        c.q0Jet[i].a = q0.coeffs()[i];
        c.q0Jet[i].v << dq0dFirst.row(i).transpose(), dq0dSecond.row(i).transpose();
        c.q1Jet[i].a = q1.coeffs()[i];
        c.q1Jet[i].v << dq1dFirst.row(i).transpose(), dq1dSecond.row(i).transpose();
    }
    c.q0 = q0;
    c.q1 = q1;

    Jet d = c.q0Jet[0] * c.q1Jet[0];
    for (int i = 1; i < 4; ++i) d += c.q0Jet[i] * c.q1Jet[i];
    const Jet a = d.a < 0.0 ? -d : d;
    c.linear = a.a >= TrafoT<double>::slerpLinearThreshold;
    if (!c.linear) {
        c.theta = acos(a);
        c.invSinTheta = 1.0 / sin(c.theta);
    }
    c.flip = !(d.a >= 0.0);
}

bool RotationInterval::Evaluate(double x, Eigen::Quaterniond* q, Jacobian* J0, Jacobian* J1,
                                const Eigen::Quaterniond* offset) const {
    const Cache& c = cache_;
    if (J0 || J1) {
        Jet s0, s1;
        slerpWeights(c, c.theta, c.invSinTheta, x, s0, s1);
        Eigen::Matrix<Jet, 4, 1> r;
        for (int i = 0; i < 4; ++i) r[i] = s0 * c.q0Jet[i] + s1 * c.q1Jet[i];
        if (offset) r = multiplyRight(r, *offset);
        for (int i = 0; i < 4; ++i) {
            if (q) q->coeffs()[i] = r[i].a;
            if (J0) J0->row(i) = r[i].v.head<4>().transpose();
            if (J1) J1->row(i) = r[i].v.tail<4>().transpose();
        }
    } else if (q) {
        double s0, s1;
        slerpWeights(c, c.theta.a, c.invSinTheta.a, x, s0, s1);
        Eigen::Matrix<double, 4, 1> r;
        for (int i = 0; i < 4; ++i) r[i] = s0 * c.q0.coeffs()[i] + s1 * c.q1.coeffs()[i];
        if (offset) r = multiplyRight(r, *offset);
        q->coeffs() = r;
    }
    return true;
}

bool RotationInterval::operator()(double x, int, int, double* q) const {
    Eigen::Quaterniond r;
    Evaluate(x, &r, nullptr, nullptr, nullptr);
    for (int i = 0; i < 4; ++i) q[i] = r.coeffs()[i];
    return true;
}

// ---------------------------------------------------------------------------------------
// TranslationInterval

void TranslationInterval::update(double startFraction, double endFraction, const TrafoT<double>& node0,
                                 const TrafoT<double>& node1, const TrafoT<double>& offset0,
                                 const TrafoT<double>& offset1) {
    const RotationInterval::Jacobian I = RotationInterval::Jacobian::Identity();
    const RotationInterval::Jacobian O = RotationInterval::Jacobian::Zero();
    RotationInterval nodeRotations;
    nodeRotations.update(node0.rotation, node1.rotation, I, O, I, O);
    Cache& c = cache_;
    c.startJet = offsetTranslationAt(nodeRotations, startFraction, node0, node1, offset0.translation);
    c.endJet = offsetTranslationAt(nodeRotations, endFraction, node0, node1, offset1.translation);
    // The value parts are the plain translations; taking them from the dual numbers keeps
    // the plain and the derivative evaluation bit-identical.
    for (int i = 0; i < 3; ++i) {
        c.start[i] = c.startJet[i].a;
        c.end[i] = c.endJet[i].a;
    }
}

void TranslationInterval::Evaluate(double x, Eigen::Vector3d& t, Jacobian* J0, Jacobian* J1) const {
    const Cache& c = cache_;
    t = (1.0 - x) * c.start + x * c.end;
    if (!J0 && !J1) return;
    for (int i = 0; i < 3; ++i) {
        const Eigen::Matrix<double, 14, 1> d = (1.0 - x) * c.startJet[i].v + x * c.endJet[i].v;
        if (J0) J0->row(i) = d.head<7>().transpose();
        if (J1) J1->row(i) = d.tail<7>().transpose();
    }
}

bool TranslationInterval::operator()(double x, int, int, int, int, double* t) const {
    Eigen::Vector3d r;
    Evaluate(x, r, nullptr, nullptr);
    for (int i = 0; i < 3; ++i) t[i] = r[i];
    return true;
}

// ---------------------------------------------------------------------------------------
// InterpolatedPoseInterval

InterpolatedPoseInterval::InterpolatedPoseInterval(double startFraction_, double endFraction_,
                                                   const TrafoT<double>& offset0_, const TrafoT<double>& offset1_)
    : startFraction(startFraction_), endFraction(endFraction_), offset0(offset0_), offset1(offset1_) {}

void InterpolatedPoseInterval::update(const TrafoT<double>& node0, const TrafoT<double>& node1) {
    // The slerp of the two node rotations, differentiated with respect to their blocks,
    // gives the offset end rotations of the sub-interval with their derivatives.
    const RotationInterval::Jacobian I = RotationInterval::Jacobian::Identity();
    const RotationInterval::Jacobian O = RotationInterval::Jacobian::Zero();
    RotationInterval nodes;
    nodes.update(node0.rotation, node1.rotation, I, O, I, O);
    Eigen::Quaterniond qs, qe;
    RotationInterval::Jacobian js0, js1, je0, je1;
    nodes.Evaluate(startFraction, &qs, &js0, &js1, &offset0.rotation);
    nodes.Evaluate(endFraction, &qe, &je0, &je1, &offset1.rotation);
    rotationInterval.update(qs, qe, js0, js1, je1, je0);
    translationInterval.update(startFraction, endFraction, node0, node1, offset0, offset1);
}

template <class T>
bool InterpolatedPoseInterval::operator()(double x, int rotationSlot0, int rotationSlot1, int translationSlot0,
                                          int translationSlot1, TrafoT<T>& out) const {
    if constexpr (std::is_same<T, double>::value) {
        Eigen::Quaterniond q;
        rotationInterval.Evaluate(x, &q, nullptr, nullptr, nullptr);
        translationInterval.Evaluate(x, out.translation, nullptr, nullptr);
        out.rotation = q;
        return true;
    } else {
        // Slots outside the dual number would write past it: refuse, as a failed evaluation.
        constexpr int n = T::DIMENSION;
        const auto fits = [](int first, int size) { return first >= 0 && first <= n - size; };
        if (!fits(rotationSlot0, 4) || !fits(rotationSlot1, 4) || !fits(translationSlot0, 3) ||
            !fits(translationSlot1, 3))
            return false;

        Eigen::Quaterniond q;
        RotationInterval::Jacobian r0, r1;
        rotationInterval.Evaluate(x, &q, &r0, &r1, nullptr);
        Eigen::Vector3d t;
        TranslationInterval::Jacobian t0, t1;
        translationInterval.Evaluate(x, t, &t0, &t1);

        for (int i = 0; i < 4; ++i) {
            T& c = out.rotation.coeffs()[i];
            c.a = q.coeffs()[i];
            c.v.template segment<4>(rotationSlot0) = r0.row(i).transpose();
            c.v.template segment<4>(rotationSlot1) = r1.row(i).transpose();
        }
        for (int i = 0; i < 3; ++i) {
            T& c = out.translation[i];
            c.a = t[i];
            c.v.template segment<4>(rotationSlot0) = t0.row(i).template head<4>().transpose();
            c.v.template segment<4>(rotationSlot1) = t1.row(i).template head<4>().transpose();
            c.v.template segment<3>(translationSlot0) = t0.row(i).template tail<3>().transpose();
            c.v.template segment<3>(translationSlot1) = t1.row(i).template tail<3>().transpose();
        }
        return true;
    }
}

template bool InterpolatedPoseInterval::operator()(double, int, int, int, int, TrafoT<double>&) const;
template bool InterpolatedPoseInterval::operator()(double, int, int, int, int, TrafoT<ceres::Jet<double, 25>>&) const;
template bool InterpolatedPoseInterval::operator()(double, int, int, int, int, TrafoT<ceres::Jet<double, 28>>&) const;

// ---------------------------------------------------------------------------------------
// InterpolatedPoseInterval_TimeInt

InterpolatedPoseInterval_TimeInt::InterpolatedPoseInterval_TimeInt(long long nodeStart_, long long nodeEnd_,
                                                                   long long start_, long long end_,
                                                                   const TrafoT<double>& offset0,
                                                                   const TrafoT<double>& offset1)
    : nodeStart(nodeStart_), nodeEnd(nodeEnd_), start(start_ == -1 && end_ == -1 ? nodeStart_ : start_),
      end(start_ == -1 && end_ == -1 ? nodeEnd_ : end_),
      interval(TimeConversion::getInterpolationFraction(nodeStart, nodeEnd, start),
               TimeConversion::getInterpolationFraction(nodeStart, nodeEnd, end), offset0, offset1) {}

}  // namespace Ux::Ambula
