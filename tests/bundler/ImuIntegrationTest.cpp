#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>

#include "BundlerTestSupport.h"
#include "bundler/ImuIntegration.h"

using namespace Ux::Ambula;
using ambula_test::ticks;

namespace {

using Samples = ImuConstraints::ImuSamples;

void addSample(Samples& samples, double seconds, const Eigen::Vector3d& rate, const Eigen::Vector3d& force) {
    samples[ticks(seconds)] = std::make_shared<const mapping::ImuData>(
        mapping::Time(seconds), mapping::Vector3<double>(force.x(), force.y(), force.z()),
        mapping::Vector3<double>(rate.x(), rate.y(), rate.z()));
}

// Samples of constant rate and force every `step` seconds from `first` up to before `stop`.
Samples constantSamples(double first, double stop, double step, const Eigen::Vector3d& rate,
                        const Eigen::Vector3d& force) {
    Samples samples;
    const int n = static_cast<int>(std::ceil((stop - first) / step - 1e-9));
    for (int i = 0; i < n; ++i) addSample(samples, first + i * step, rate, force);
    return samples;
}

ImuIntegral integrate(const Samples& samples, double start, double end) {
    Samples::const_iterator position = samples.lower_bound(ticks(start));
    return integrateImu(samples, ticks(start), ticks(end), position);
}

double angleAboutZ(const Eigen::Quaterniond& q) { return 2.0 * std::atan2(q.z(), q.w()); }

}  // namespace

TEST(ImuIntegration, EmptyOrReversedSpanIsTheIdentity) {
    const Samples samples = constantSamples(0.0, 1.0, 0.1, Eigen::Vector3d(0, 0, 1), Eigen::Vector3d(1, 2, 3));
    for (const auto& [start, end] : {std::pair{0.5, 0.5}, std::pair{0.6, 0.2}}) {
        Samples::const_iterator position = samples.begin();
        const ImuIntegral integral = integrateImu(samples, ticks(start), ticks(end), position);
        EXPECT_EQ(integral.velocityChange, Eigen::Vector3d::Zero());
        EXPECT_EQ(integral.rotation.coeffs(), Eigen::Quaterniond::Identity().coeffs());
        EXPECT_EQ(position, samples.begin());
    }
}

TEST(ImuIntegration, ConstantRateIntegratesToRateTimesSpanWhateverTheSampleCount) {
    const double rate = 0.8;  // rad/s about z, over [0, 1.5] s
    struct Case {
        double step;  // sample spacing
        double tolerance;
    };
    // One sample, a few, many; at 1e-4 s each piece turns by 8e-5 rad and takes the
    // first-order quaternion, whose error grows with the piece count.
    for (const Case c : {Case{10.0, 1e-12}, Case{0.5, 1e-12}, Case{0.07, 1e-12}, Case{1e-3, 1e-12}, Case{1e-4, 1e-6}}) {
        const Samples samples = constantSamples(0.0, 1.5, c.step, Eigen::Vector3d(0, 0, rate), Eigen::Vector3d::Zero());
        const ImuIntegral integral = integrate(samples, 0.0, 1.5);
        EXPECT_NEAR(angleAboutZ(integral.rotation), rate * 1.5, c.tolerance) << c.step;
        EXPECT_NEAR(integral.rotation.x(), 0.0, 1e-15) << c.step;
        EXPECT_NEAR(integral.rotation.y(), 0.0, 1e-15) << c.step;
    }
}

TEST(ImuIntegration, SmallPiecesUseTheFirstOrderQuaternion) {
    // One piece of |theta| = 5e-5 rad: (theta / 2, 1), not normalised.
    Samples samples;
    addSample(samples, 0.0, Eigen::Vector3d(0.0, 0.0, 5e-5), Eigen::Vector3d::Zero());
    const ImuIntegral integral = integrate(samples, 0.0, 1.0);
    EXPECT_EQ(integral.rotation.w(), 1.0);
    EXPECT_DOUBLE_EQ(integral.rotation.z(), 2.5e-5);
}

TEST(ImuIntegration, ASingleLateSampleCoversTheWholeSpan) {
    Samples samples;
    addSample(samples, 0.75, Eigen::Vector3d(0, 0, 0.4), Eigen::Vector3d(2.0, 0.0, 0.0));
    Samples::const_iterator position = samples.begin();
    const ImuIntegral integral = integrateImu(samples, ticks(0.25), ticks(1.25), position);
    EXPECT_NEAR(angleAboutZ(integral.rotation), 0.4, 1e-12);  // the full second
    // One piece: a dt turned by the rotation at its end.
    const Eigen::Vector3d expected = Eigen::AngleAxisd(0.4, Eigen::Vector3d::UnitZ()) * Eigen::Vector3d(2.0, 0, 0);
    EXPECT_LT((integral.velocityChange - expected).norm(), 1e-12);
    EXPECT_EQ(position, samples.begin());
}

TEST(ImuIntegration, ConstantForceUnderRotationMatchesTheAnalyticVelocityChange) {
    // Rate w about z, force f along the IMU's x over T: the IMU axes turn, so the velocity
    // change in the start frame is f (sin(wT) / w, (1 - cos(wT)) / w, 0). The zero-order hold
    // turns each piece by the rotation at its end: sum_k e^{i k w dt} f dt in the xy plane.
    const double w = 1.3, f = 2.0, T = 2.0, dt = 1e-3;
    const Samples samples = constantSamples(0.0, T, dt, Eigen::Vector3d(0, 0, w), Eigen::Vector3d(f, 0, 0));
    const ImuIntegral integral = integrate(samples, 0.0, T);

    const Eigen::Vector3d continuous(f * std::sin(w * T) / w, f * (1.0 - std::cos(w * T)) / w, 0.0);
    EXPECT_LT((integral.velocityChange - continuous).norm(), 2e-3);

    const int n = static_cast<int>(std::lround(T / dt));
    const std::complex<double> e(std::cos(w * dt), std::sin(w * dt));
    const std::complex<double> sum = e * (1.0 - std::pow(e, n)) / (1.0 - e) * (f * dt);
    EXPECT_NEAR(integral.velocityChange.x(), sum.real(), 1e-10);
    EXPECT_NEAR(integral.velocityChange.y(), sum.imag(), 1e-10);
    EXPECT_NEAR(integral.velocityChange.z(), 0.0, 1e-15);
}

TEST(ImuIntegration, PiecesEndBetweenSamplesAndTheNextSpanContinuesFromThere) {
    // Random samples; integrating [a, m] and then [m, b] from the same position composes to
    // the integration of [a, b]. The rotations always compose, R = R1 R2; the velocity
    // changes, v = v1 + R1 v2, only where m is a sample time, since a piece turns its force
    // by the rotation at its own end.
    std::mt19937 random(7);
    std::uniform_real_distribution<double> value(-2.0, 2.0);
    Samples samples;
    for (int i = 0; i < 12; ++i)
        addSample(samples, 0.1 * i + 0.013 * (i % 3), Eigen::Vector3d(value(random), value(random), value(random)),
                  Eigen::Vector3d(value(random), value(random), 9.81 + value(random)));
    const double a = 0.05, b = 1.02;
    const ImuIntegral whole = integrate(samples, a, b);

    for (const double m : {0.537, 0.713}) {  // between samples; the sample at 0.7 + 0.013
        Samples::const_iterator position = samples.lower_bound(ticks(a));
        const ImuIntegral first = integrateImu(samples, ticks(a), ticks(m), position);
        EXPECT_EQ(position->first, std::prev(samples.upper_bound(ticks(m)))->first) << m;  // the sample holding at m
        const ImuIntegral second = integrateImu(samples, ticks(m), ticks(b), position);

        const Eigen::Quaterniond rotation = TrafoT<double>::multiply(first.rotation, second.rotation);
        EXPECT_LT((rotation.coeffs() - whole.rotation.coeffs()).norm(), 1e-12) << m;
        const Eigen::Vector3d velocity =
            first.velocityChange + TrafoT<double>::rotate(first.rotation, second.velocityChange);
        if (samples.count(ticks(m))) EXPECT_LT((velocity - whole.velocityChange).norm(), 1e-12);
        else EXPECT_GT((velocity - whole.velocityChange).norm(), 1e-6);
    }
}
