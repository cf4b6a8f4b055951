/*
 * Cuts a mobile scan into time windows and builds for a window one package of sensor messages. The
 * windows follow the turn of the scan columns; a package then gathers scanner points, 2D poses,
 * IMU samples, line-LIDAR profiles and a scanning status that belong to its window. Entries are
 * keyed by integer time, and those that describe the window as a whole sit at its end. The scanner
 * message is built first because its time stamp is reused for the pose and the status at that end.
 */
#include "ambula/trajectory/ROSDataConverter.h"

#include <algorithm>
#include <cmath>

#include "ambula/foundation/InternalError.h"
#include "ambula/foundation/PeriodicValue.h"
#include "ambula/trajectory/ImuDataProcessing.h"
#include "data/TimeConversion.h"

namespace Ux::Ambula {

const std::string ROSDataConverter::quiboName = "zzQuibo";
const std::string ROSDataConverter::hokuyoName = "hokuyo";
const std::string ROSDataConverter::virtual2DSensor = "scan";
const std::string ROSDataConverter::virtualScanningStatusSensor = "scanningStatus";

namespace {

const double kTwoPi = 6.283185307179586;

// An angle reduced into [0, 2 pi).
double wrap(double a) {
    // Angles already in range are returned untouched, so they pick up no rounding.
    if (a >= 0.0 && a < kTwoPi) return a;
    double r;
    if (a >= kTwoPi) {
        const double x = a * (1.0 / kTwoPi);
        r = (x - std::floor(x)) * kTwoPi;
    } else {
        // Negative angles are mirrored, reduced and subtracted from a full turn: -0.5 becomes
        // about 5.783.
        const double x = -a * (1.0 / kTwoPi);
        r = kTwoPi - (x - std::floor(x)) * kTwoPi;
    }
    // A whole negative turn such as -2 pi, or rounding, can land on exactly 2 pi, which lies
    // outside the half-open range and becomes 0.
    return r == kTwoPi ? 0.0 : r;
}

// The turn from angle b to angle a, in (-pi, pi].
double turn(double a, double b) {
    // Handles the jump at a full turn: from 6.2 to 0.1 the raw difference is -6.1, which is a turn
    // of about 0.183. An invalid difference counts as no turn.
    const PeriodicValue d(wrap(a) - b, kTwoPi);
    double value = d.invalid ? 0.0 : d.value;
    if (value > 0.5 * kTwoPi) value -= kTwoPi;
    return value;
}

// Time of a sample taken into a window: start <= t - delta < end and start <= t < end.
bool inWindow(long long t, const TimeWindow& window, long long delta) {
    // The shift by delta leaves out samples that lie less than delta after the start. With start
    // 1000 and delta 2, a sample at 1001 is refused and one at 1002 is taken.
    return window.start <= t - delta && t - delta < window.end && window.start <= t && t < window.end;
}

mapping::Rigid3<double> toRigid(const TrafoT<double>& pose) {
    return mapping::Rigid3<double>(
        mapping::Vector3<double>(pose.translation.x(), pose.translation.y(), pose.translation.z()),
        mapping::Quaternion<double>(pose.rotation.x(), pose.rotation.y(), pose.rotation.z(), pose.rotation.w()));
}

}  // namespace

// A null scan is accepted here; the methods that read the scan check for it and throw.
ROSDataConverter::ROSDataConverter(const IMobileScanData* scan, const SensorData& sensorData, int verticalStep)
    : scan_(scan), sensorData_(sensorData), verticalStep_(verticalStep) {}

std::vector<TimeWindow> ROSDataConverter::createMappingPackages(double maxAngle) const {
    return createMappingPackages(scan_, maxAngle);
}

std::vector<TimeWindow> ROSDataConverter::createMappingPackages(const IMobileScanData* scan, double maxAngle) {
    if (scan == nullptr) AMBULA_THROW("No scan given to cut into mapping packages");
    // A window must take at least the turn of one column; otherwise it never ends.
    if (!(maxAngle > 0.0)) AMBULA_THROW(Kv_1_1::String("The package angle must be positive: ") << maxAngle);
    const Kv_1_1::SmartPtr<Ux::PtDataScan> pointData = scan->getPointData();
    if (!pointData) AMBULA_THROW("The scan has no point data to cut into mapping packages");

    // Only the first half of the columns is walked. createMappingQuiboData reaches the other half
    // by adding half the column count to each index.
    const int half = pointData->getColumnCount() / 2;
    std::vector<TimeWindow> windows;
    int i = 0;
    while (i < half) {
        const double base = wrap(scan->getColumnAngle(i));
        // The first window has an open start, so that data recorded before the first column falls
        // into it.
        const long long start = i == 0 ? TimeWindow::OPEN_START : scan->getColumnStartTime(i);
        for (;;) {
            // The first column has a turn of 0 against itself and maxAngle is positive, so each
            // window takes at least one column and i - 1 below is valid. With columns 10 degrees
            // apart and a limit of 25, columns 0, 1 and 2 form a window and column 3 opens the
            // next. As a turn is at most pi, a larger limit gives a single window.
            if (turn(scan->getColumnAngle(i), base) >= maxAngle) break;
            if (i >= half) break;
            ++i;
        }
        windows.emplace_back(start, scan->getColumnEndTime(i - 1));
    }
    return windows;
}

std::shared_ptr<const mapping::AbsolutePose2DData> ROSDataConverter::makeAbsolutePose2DData(
    const mapping::Time& time, const TrafoT<double>& pose, const mapping::AbsolutePose2DData::Vectors& first,
    const mapping::AbsolutePose2DData::Vectors& second) {
    return std::make_shared<const mapping::AbsolutePose2DData>(time, toRigid(pose), first, second);
}

// Builds the package in the numbered steps below. Without a trajectory the 2D poses are left out,
// and without IMU or LIDAR data the matching streams are absent; the scanning status is written in
// each case.
SensorData ROSDataConverter::createROSDataForMappingPackage(const TimeWindow& window,
                                                            const TrafoT<double>& scannerTrafo,
                                                            const Trajectory* trajectory2D,
                                                            bool averageImuWhenStationary,
                                                            bool includeScannerPoints) const {
    if (scan_ == nullptr) AMBULA_THROW("No scan given to build a mapping package from");
    SensorData package;
    const mapping::AbsolutePose2DData::Vectors zero{};
    const double endSeconds = TimeConversion::convertToSeconds(window.end);

    // 1. The scanner message; it sets the package time.
    mapping::Time packageTime(endSeconds);
    if (includeScannerPoints) {
        auto message = std::make_shared<const mapping::RangefinderData>(
            createMappingQuiboData(window, scannerTrafo, trajectory2D));
        packageTime = message->getTimeStamp();
        package.rangefinderSensors[quiboName][window.end] = std::move(message);
    }

    // 2. The 2D pose at the window end (or the trajectory's end).
    if (trajectory2D != nullptr) {
        // The trajectory may stop before the window does; its last time is then sampled instead of
        // a time beyond it.
        const TrafoT<double> pose = trajectory2D->sample(std::min(endSeconds, trajectory2D->getStopTime()));
        package.absolutePose2DSensors[virtual2DSensor][window.end] =
            makeAbsolutePose2DData(packageTime, pose, zero, zero);
    }

    const long long delta = TimeConversion::convertToIntegerTime(2e-7);

    // 3., 4. The IMU samples of the window, with a 2D pose at each of their times.
    if (const auto* imu = SensorData::firstSensor(sensorData_.imuSensors)) {
        // Only the first IMU stream is used, and the package keeps its name.
        const std::string& name = imu->first;
        const SensorData::TimeMap<mapping::ImuData>& stream = imu->second;
        std::shared_ptr<const mapping::ImuData> mean;
        // The mean is taken over the whole scan and not over the window, so the packages of a
        // stationary scan share the same acceleration and angular velocity.
        if (averageImuWhenStationary && scan_->isStationary()) {
            // The samples of the scan's own span, without the peaks; left as recorded when
            // the filter keeps none.
            const int columns = scan_->getColumnCount();
            if (columns > 0) {
                const auto first = stream.lower_bound(scan_->getColumnStartTime(0));
                // upper_bound makes the range include a sample at exactly the end of the last
                // column.
                const auto last = stream.upper_bound(scan_->getColumnEndTime(columns - 1));
                if (first != stream.end() && first != last) {
                    const ImuDataProcessing::ImuMap calm = ImuDataProcessing::peakFilterIMUData(first, last);
                    if (!calm.empty())
                        mean = std::make_shared<const mapping::ImuData>(ImuDataProcessing::averageImuData(calm));
                }
            }
        }
        for (auto it = stream.lower_bound(window.start); it != stream.end() && it->first < window.end; ++it) {
            // The loop bounds already place the sample between start and end; this adds the delta
            // test at the start.
            if (!inWindow(it->first, window, delta)) continue;
            const mapping::ImuData& sample = *it->second;
            // Only samples within the trajectory's time get a pose, but the IMU sample itself is
            // passed on either way. Its key is smaller than window.end, so the pose stored there
            // in step 2 is not overwritten.
            if (trajectory2D != nullptr && trajectory2D->contains(sample.getTimeStamp().get())) {
                package.absolutePose2DSensors[virtual2DSensor][it->first] = makeAbsolutePose2DData(
                    sample.getTimeStamp(), trajectory2D->sample(sample.getTimeStamp().get()), zero, zero);
            }
            package.imuSensors[name][it->first] =
                mean ? std::make_shared<const mapping::ImuData>(sample.getTimeStamp(), mean->getLinearAcceleration(),
                                                                mean->getAngularVelocity())
                     : it->second;
        }
    }

    // 5. The line LIDAR's profiles of the window.
    const auto lidar = sensorData_.rangefinderSensors.find("scan");
    if (lidar != sensorData_.rangefinderSensors.end()) {
        for (auto it = lidar->second.lower_bound(window.start); it != lidar->second.end() && it->first < window.end;
             ++it) {
            // The stream is created by its first matching profile, so a window without profiles
            // gets no empty entry. The profile is passed on under hokuyoName, not under the name
            // it was recorded with.
            if (inWindow(it->first, window, delta)) package.rangefinder2DSensors[hokuyoName][it->first] = it->second;
        }
    }

    // 6. The scanning status at the window end.
    const AnchorSections anchors = scan_->getAnchorSections();
    // The window with the open start counts as stationary whatever the scan and the anchor
    // sections say.
    const bool stationary =
        window.start == TimeWindow::OPEN_START || scan_->isStationary() || anchors.isInAnchorSection(window);
    const bool border = anchors.containsStartXorEndMarkerOfOneSequence(window);
    package.scanningStatusSensors[virtualScanningStatusSensor][window.end] =
        std::make_shared<const mapping::ScanningStatusData>(packageTime, stationary, border);
    return package;
}

}  // namespace Ux::Ambula
