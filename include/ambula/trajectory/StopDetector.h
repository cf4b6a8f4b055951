#pragma once
// StopDetector: the time sections in which the platform stood still, found in the range
// profiles of the line LIDAR alone.
//
// For every run of consecutive profiles (a measure interval) it takes, per range point, a
// robust spread of the point's distance over the run (the k-th smallest absolute deviation
// from the mean, k = 68 % of the run), and the median of these spreads over all points is
// the run's measure. The first known stop of the recording gives the cut-off between
// standing and moving (1.2 times the median measure inside it, kept within [1e-5,
// maxCutOff]). Fixed-size groups of measures (decision intervals) are then classified as
// standing (no more than a few measures above the cut-off), moving (enough measures above
// twice the cut-off) or neither; standing groups, cut at their borders and long enough,
// are the detected stops. All work happens in the constructor; the object then only
// answers queries.
//
// Failures throw Ux::InternalErrorException.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "data/AnchorSections.h"
#include "data/SensorData.h"
#include "data/TimeWindow.h"

namespace Ux::Ambula {

class StopDetector {
public:
    // Tuning values, read from the options ("StopDetector_...") on construction.
    struct Param {
        int nrOfScansInMeasureInterval;                   // profiles in one measure interval (N)
        int incrementerOfMeasureScans;                    // profiles between two measures (inc)
        double maxCutOff;                                 // upper bound of the cut-off
        double fractionRequiredToBeAboveCutoffForMoving;  // share of a decision interval's measures
        std::uint64_t nMeasurePtsInDecisionInterval;      // measures in one decision interval (M)
        double fracOfPtsContainingNansToBeInvalid;        // share of invalid points that voids a measure
        double minTimeOfStoppedAnchorSection;             // seconds a stop must exceed after the border cut
        double minCutOffTimeAtBorder;                     // seconds cut from both ends of a stop

        Param();
        // Throws on the first rule the values break.
        void checkConsistency() const;
    };

    // The measure of the interval centred on the profile at scanTime.
    struct MeasureOverTime {
        long long scanTime = 0;
        double measure = 0.0;
    };

    // Detects the stops among the "scan" range profiles whose times lie in
    // [window.start, window.end); anchorSections are the stops known beforehand, the first
    // of which sets the cut-off.
    StopDetector(std::shared_ptr<const SensorData> sensorData, const TimeWindow& window,
                 const AnchorSections& anchorSections);

    // A copy of sections with the detected stops added.
    AnchorSections addToAnchorSections(const AnchorSections& sections) const;
    // The sections, in their order, that do not lie within a stretch without clear movement.
    std::vector<TimeWindow> getTimeWindowsOfMovement(const AnchorSections& sections) const;
    // Writes every measure (time in seconds, measure) to
    // "HokuyoData_StoppedMedianOfMedDevOverIntervalForEveryPx.txt" when its time lies in a
    // detected stop, else to "HokuyoData_NotStoppedMedianOfMedDevOverIntervalForEveryPx.txt",
    // both in the current directory. A file that cannot be opened is skipped silently.
    void printResult() const;

    // Working data of the constructor: the distances of the window's profiles, profile
    // after profile, pointCount per profile. They are made in single precision and kept so;
    // arithmetic on them is in double.
    struct Distances {
        std::size_t pointCount = 0;
        std::vector<float> values;
    };

private:
    friend class StopDetectorTestAccess;

    void detectStops_internal(const AnchorSections& anchorSections, const std::vector<long long>& profileTimes,
                              const Distances& distances);
    double determineCutOff(const AnchorSections& anchorSections) const;
    void determinePotentialAnchorSecs(const AnchorSections& anchorSections, const std::vector<long long>& profileTimes,
                                      const std::vector<std::size_t>& invalidMeasures, AnchorSections& potentialStops,
                                      AnchorSections& notMovingSections) const;
    bool isStationary(std::vector<MeasureOverTime>::const_iterator first,
                      std::vector<MeasureOverTime>::const_iterator last, double cutOff) const;

    long long firstScanTime = 0;
    long long lastScanTime = 0;
    AnchorSections stops;
    AnchorSections notMovingSections;
    Param param;
    std::vector<MeasureOverTime> measures;
};

}  // namespace Ux::Ambula
