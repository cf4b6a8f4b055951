/*
 * Measures how far two trajectories differ over the time they share. The comparator samples both
 * with the same start and step, walks the samples in pairs, and turns each finite pair into a
 * translation and a rotation difference as the mode bits direct. Their sums and maxima fill the
 * result, while pairs finite on one side only lower its coverage. An option can name a text file
 * that receives the sampled poses.
 */
#include "ambula/trajectory/TrajectoryComparison.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>

#include <Eigen/SVD>

#include "ambula/foundation/InternalError.h"
#include "ambula/foundation/OptionKeys.h"

namespace Ux::Ambula {

namespace {

struct FileCloser {
    void operator()(std::FILE* f) const {
        if (f != nullptr) std::fclose(f);
    }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

bool isFinite(const TrafoT<double>& pose) { return pose.translation.allFinite() && pose.rotation.coeffs().allFinite(); }

// The planar part of a pose: (x, y, 0) and the yaw about z, read from the planar transform
// after its rotation block is made a proper rotation.
TrafoT<double> planarPart(const TrafoT<double>& pose) {
    const TrafoT<double>::Pose2D planar = pose.toPose2D();
    const Eigen::Matrix2d block = planar.matrix().topLeftCorner<2, 2>();
    const Eigen::JacobiSVD<Eigen::Matrix2d> svd(block, Eigen::ComputeFullU | Eigen::ComputeFullV);
    // Both SVD factors are orthogonal, so d is +1 or -1 up to rounding. Scaling one axis by 1/d
    // brings the determinant to 1, and leaving out the singular values drops any scale.
    const double d = (svd.matrixU() * svd.matrixV().transpose()).determinant();
    const Eigen::Matrix2d rotation =
        svd.matrixU() * Eigen::Vector2d(1.0 / d, 1.0).asDiagonal() * svd.matrixV().transpose();
    const double yaw = std::atan2(rotation(1, 0), rotation(0, 0));
    // A turn about z has the quaternion (cos(yaw/2), 0, 0, sin(yaw/2)); a yaw of 90 degrees gives
    // w and z of about 0.707.
    return TrafoT<double>(Eigen::Vector3d(planar.matrix()(0, 2), planar.matrix()(1, 2), 0.0),
                          Eigen::Quaterniond(std::cos(0.5 * yaw), 0.0, 0.0, std::sin(0.5 * yaw)), true);
}

// Ends without a tab or newline, so that compare can join A and B into one row of sixteen fields.
void writeSample(std::FILE* file, const TrajectoryNode& node) {
    const auto& q = node.pose.rotation;
    const auto& t = node.pose.translation;
    std::fprintf(file, "%f\t%f\t%f\t%f\t%f\t%f\t%f\t%f", node.time, q.w(), q.x(), q.y(), q.z(), t.x(), t.y(), t.z());
}

}  // namespace

TrajectoryComparator::TrajectoryComparator(Trajectory a, Trajectory b)
    : m_trajectoryA(std::move(a)), m_trajectoryB(std::move(b)) {}

TrajectoryComparisonResult TrajectoryComparator::compare(mapping::Duration step, int mode) const {
    TrajectoryComparisonResult result;
    const double interval = step.get();
    if (!(std::isfinite(interval) && interval > 0.0))
        AMBULA_THROW(Kv_1_1::String("The sampling step must be a positive finite number of seconds: ") << interval);

    const double start = std::max(m_trajectoryA.getStartTime(), m_trajectoryB.getStartTime());
    const double stop = std::min(m_trajectoryA.getStopTime(), m_trajectoryB.getStopTime());
    // Without a common time the default result goes back; trajectories that touch in one instant
    // carry on with a span of zero.
    if (start > stop) return result;
    const double span = stop - start;

    File file;
    const Kv_1_1::String fileName =
        AmbulaOptions::getOption<Kv_1_1::String>(Kv_1_1::String("Test_TrajectoryComparisonOut"), Kv_1_1::String(""));
    // A shorter name opens no file and a failed open leaves the pointer null; either way the
    // comparison runs on without output.
    if (fileName.length() >= 3) file.reset(std::fopen(fileName.toUtf8().c_str(), "w"));

    const SampledTrajectoryRange rangeA = m_trajectoryA.sampled_over(start, stop, interval);
    const SampledTrajectoryRange rangeB = m_trajectoryB.sampled_over(start, stop, interval);
    long long pairs = 0;
    // The shorter range sets the count, which is needed beforehand to find the middle pair: 5
    // pairs give index 2, and so do 4.
    for (auto a = rangeA.begin(), b = rangeB.begin(); a != rangeA.end() && b != rangeB.end(); ++a, ++b) ++pairs;

    auto middleA = rangeA.begin();
    auto middleB = rangeB.begin();
    for (long long k = 0; k < pairs / 2; ++k) {
        ++middleA;
        ++middleB;
    }
    const TrafoT<double> inverseMiddleA = pairs > 0 ? middleA->pose.inverse() : TrafoT<double>();
    const TrafoT<double> inverseMiddleB = pairs > 0 ? middleB->pose.inverse() : TrafoT<double>();

    long long all = 0;
    long long oneSided = 0;
    double translationSum = 0.0, rotationSum = 0.0, translationMax = 0.0, rotationMax = 0.0;
    for (auto a = rangeA.begin(), b = rangeB.begin(); a != rangeA.end() && b != rangeB.end(); ++a, ++b) {
        ++all;
        const bool finiteA = isFinite(a->pose);
        const bool finiteB = isFinite(b->pose);
        // A pair that is non-finite on both sides still counts in all, but not in oneSided.
        if (!finiteA || !finiteB) {
            if (finiteA != finiteB) ++oneSided;
            continue;
        }
        TrafoT<double> poseA = a->pose;
        TrafoT<double> poseB = b->pose;
        // Bit 4 wins over bit 1, and bit 1 over bit 2, so mode 5 acts as 4. Taking poses relative
        // to the middle one cancels a constant offset: if B is T * A, inverse(T * M) * T * P
        // equals inverse(M) * P.
        if ((mode & 4) != 0) {
            poseA = inverseMiddleA * poseA;
            poseB = inverseMiddleB * poseB;
        } else if ((mode & 1) != 0) {
            poseA = planarPart(poseA);
            poseB = planarPart(poseB);
        } else if ((mode & 2) == 0) {
            AMBULA_THROW(Kv_1_1::String("Invalid mode: ") << mode);
        }
        if (file) {
            // The rows hold the poses as sampled, not poseA and poseB as changed by the mode.
            writeSample(file.get(), *a);
            std::fputc('\t', file.get());
            writeSample(file.get(), *b);
            std::fputc('\n', file.get());
            std::fflush(file.get());
        }
        const double translationDifference = (poseA.translation - poseB.translation).norm();
        translationSum += translationDifference;
        translationMax = std::max(translationMax, translationDifference);
        const double rotationDifference = std::abs(poseA.rotation.angularDistance(poseB.rotation));
        rotationSum += rotationDifference;
        rotationMax = std::max(rotationMax, rotationDifference);
    }

    const double pairCount = static_cast<double>(all);
    // With 10 one-sided pairs of 100 and 8 shared seconds of B's 10, this gives 0.9 * 0.8 = 0.72.
    result.coverage =
        (1.0 - (all > 0 ? static_cast<double>(oneSided) / pairCount : 0.0)) * span / m_trajectoryB.getDuration();
    // A common span of no length gives the means no meaning.
    if (span > 0.0) {
        // Each difference stands for one interval of time, so the divisor is the span and not a
        // count: step 0.5, sum 6 and span 10 give 0.3.
        result.meanTranslationDifference = interval * translationSum / span;
        result.meanRotationDifference = interval * rotationSum / span;
    }
    result.maxTranslationDifference = translationMax;
    result.maxRotationDifference = rotationMax;
    return result;
}

}  // namespace Ux::Ambula
