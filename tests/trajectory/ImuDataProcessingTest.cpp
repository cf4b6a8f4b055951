/*
 * Checks the averaging and the spike filter for IMU samples held in maps keyed by integer time.
 * Small hand-made maps fix the edge cases, and calmRun supplies longer runs into which a spike or
 * a NaN is planted. The two functions are also chained, filter first and then average, because the
 * filter can leave nothing and the average refuses an empty range.
 */
#include "ambula/trajectory/ImuDataProcessing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "TestSupport.h"

namespace {

using Ux::Ambula::ImuDataProcessing::averageImuData;
using Ux::Ambula::ImuDataProcessing::ImuMap;
using Ux::Ambula::ImuDataProcessing::peakFilterIMUData;
using V = mapping::Vector3<double>;

std::shared_ptr<const mapping::ImuData> sample(double t, V a, V w = V(0.0, 0.0, 0.0)) {
    return std::make_shared<const mapping::ImuData>(mapping::Time(t), a, w);
}

// Samples every 5 ms with a slowly varying acceleration (0, 0, 9.81 + small ripple).
ImuMap calmRun(int count) {
    // Keys count ticks of 100 ns, so a step of 50000 matches the 0.005 s between the time stamps.
    ImuMap run;
    for (int i = 0; i < count; ++i)
        run[i * 50000LL] = sample(i * 0.005, V(0.0, 0.0, 9.81 + 1e-3 * std::sin(0.7 * i)), V(0.0, 0.0, 0.01));
    return run;
}

TEST(ImuDataProcessing, AverageOfThreeSamplesHasTheFirstTimeStamp) {
    ImuMap run;
    run[10] = sample(1.0, V(0, 0, 9), V(0.1, 0, 0));
    run[20] = sample(2.0, V(0, 0, 10), V(0.2, 0, 0));
    run[30] = sample(3.0, V(0, 0, 11), V(0.6, 0, 0));
    const mapping::ImuData mean = averageImuData(run);
    EXPECT_EQ(mean.getTimeStamp().get(), 1.0);
    EXPECT_EQ(mean.getLinearAcceleration(), V(0, 0, 10));
    // The sum 0.1 + 0.2 + 0.6 is not exact in binary, hence a tolerance here and exact comparison
    // for the accelerations.
    EXPECT_NEAR(mean.getAngularVelocity().x, 0.3, 1e-15);
    // The iterator form over a part of the run.
    const mapping::ImuData tail = averageImuData(std::next(run.begin()), run.end());
    EXPECT_EQ(tail.getTimeStamp().get(), 2.0);
    EXPECT_EQ(tail.getLinearAcceleration(), V(0, 0, 10.5));
}

TEST(ImuDataProcessing, AverageOfAnEmptyRangeIsRefused) {
    const ImuMap empty;
    const auto error = ambula_test::captureInternalError([&] { averageImuData(empty); });
    EXPECT_NE(ambula_test::utf8(error.getDesc()).find("empty"), std::string::npos);
    // What the filter returns for a single sample is such a range.
    ImuMap one;
    one[0] = sample(0.0, V(0, 0, 9.81));
    EXPECT_THROW(averageImuData(peakFilterIMUData(one)), Ux::InternalErrorException);
}

TEST(ImuDataProcessing, FilterEdgeCases) {
    EXPECT_TRUE(peakFilterIMUData(ImuMap()).empty());
    ImuMap one;
    one[0] = sample(0.0, V(0, 0, 9.81));
    EXPECT_TRUE(peakFilterIMUData(one).empty());

    // One change: limits and median coincide, the threshold is 1e-5.
    struct Case {
        double secondAcceleration;
        std::size_t kept;
    };
    // The bound itself counts as too large: a change of exactly 1e-5 drops both samples, 0.99e-5
    // keeps both.
    for (const Case& c : {Case{1e-5, 0}, Case{2e-5, 0}, Case{0.99e-5, 2}, Case{0.0, 2}}) {
        ImuMap two;
        two[0] = sample(0.0, V(0, 0, 0.0));
        two[1] = sample(0.005, V(0, c.secondAcceleration, 0.0));
        EXPECT_EQ(peakFilterIMUData(two).size(), c.kept) << c.secondAcceleration;
    }
}

TEST(ImuDataProcessing, FilterDropsASpikeAndKeepsItsNeighbours) {
    for (const bool rotationSpike : {false, true}) {
        ImuMap run = calmRun(200);
        const long long spikeKey = 100 * 50000LL;
        run[spikeKey] = rotationSpike ? sample(0.5, V(0, 0, 9.81), V(0, 0, 2.0)) : sample(0.5, V(0, 0, 14.0));
        const ImuMap filtered = peakFilterIMUData(run);
        EXPECT_EQ(filtered.count(spikeKey), 0u);
        // The spike makes two large changes, one into it and one out of it. Each neighbour also
        // has a calm change on its other side, and that is enough to keep it.
        EXPECT_EQ(filtered.count(spikeKey - 50000), 1u);
        EXPECT_EQ(filtered.count(spikeKey + 50000), 1u);
        EXPECT_EQ(filtered.size(), run.size() - 1);
        // The kept samples are the input's own objects.
        EXPECT_EQ(filtered.at(0).get(), run.at(0).get());
        const mapping::ImuData mean = averageImuData(filtered);
        EXPECT_NEAR(mean.getLinearAcceleration().z, 9.81, 1e-3);
    }
}

TEST(ImuDataProcessing, NaNChangesLeaveAPairCalm) {
    ImuMap run = calmRun(50);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    run[25 * 50000LL] = sample(0.125, V(0, 0, nan), V(0.0, 0.0, 0.01));
    const ImuMap filtered = peakFilterIMUData(run);
    // Comparisons with NaN are false, so the changes next to the NaN sample do not count as too
    // large. All 50 samples stay, the NaN one included.
    EXPECT_EQ(filtered.size(), run.size());
}

}  // namespace
