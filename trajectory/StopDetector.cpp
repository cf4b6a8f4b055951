/*
 * Finds the stretches in which the sensor stood still, judging by how much the measured point
 * distances scatter over time. The constructor does the whole job: it checks the parameters,
 * gathers the distances of the profiles in a time window and condenses runs of profiles into a
 * series of scatter measures. A known anchor section inside the window calibrates the cut-off, so
 * detection throws without one. Groups of measures are then held against that cut-off, which
 * yields trimmed stops and a more tolerant set of sections without clear movement. The public
 * queries and the printout read these stored results and leave them unchanged.
 */
#include "ambula/trajectory/StopDetector.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

#include "ambula/foundation/InternalError.h"
#include "ambula/foundation/OptionKeys.h"
#include "data/TimeConversion.h"

namespace Ux::Ambula {

namespace {

namespace Keys {
// Counted in profiles. checkConsistency refuses values below 2, and the selection in
// medDevOverIntervalForEveryPx relies on that.
inline constexpr OptionKey<int> NrOfScansInMeasureInterval{"StopDetector_NrOfScansInMeasureInterval", 20};
inline constexpr OptionKey<double> MaxCutOff{"StopDetector_MaxCutOff", 0.01};
// The default equals 1/20, the lowest fraction checkConsistency accepts with 20 scans per
// interval. With 10 scans the limit rises to 0.1 and this default is refused, so the two have to
// be changed together.
inline constexpr OptionKey<double> FractionRequiredToBeAboveCutoffForMoving{
    "StopDetector_FractionRequiredToBeAboveCutoffForMoving", 0.05};
// Step in profiles from one measure to the next. With a step of 4 and intervals of 20 profiles,
// neighbouring intervals away from the window's ends share 16 profiles.
inline constexpr OptionKey<int> IncrementerOfMeasureScans{"StopDetector_IncrementerOfMeasureScans", 4};
// Counted in measures, not profiles: 20 measures at a step of 4 cover 80 profiles.
inline constexpr OptionKey<int> NMeasurePtsInDecisionInterval{"StopDetector_NMeasurePtsInDecisionInterval", 20};
inline constexpr OptionKey<double> FracOfPtsContainingNansToBeInvalid{"StopDetector_FracOfPtsContainingNansToBeInvalid",
                                                                      0.75};
// In seconds, and tested after the borders have been cut. With 3 s cut at both ends, a candidate
// has to last more than 36 s to become a stop.
inline constexpr OptionKey<double> MinTimeOfStoppedAnchorSection{"StopDetector_MinTimeOfStoppedAnchorSection", 30.0};
inline constexpr OptionKey<double> MinCutOffTimeAtBorder{"StopDetector_MinCutOffTimeAtBorder", 3.0};
}  // namespace Keys

// Relative names, so printResult writes into the current working directory.
const char* const kStoppedFile = "HokuyoData_StoppedMedianOfMedDevOverIntervalForEveryPx.txt";
const char* const kNotStoppedFile = "HokuyoData_NotStoppedMedianOfMedDevOverIntervalForEveryPx.txt";

// The median by selection: the middle element of an odd count, the mean of the two middle
// elements of an even one. Reorders values.
double medianOfVector(std::vector<double>& values) {
    // The selection below would read past the end of an empty vector. Both callers make sure of
    // two values before they get here.
    if (values.size() < 2) AMBULA_THROW("Number of vector elements is smaller than 2");
    const std::size_t half = values.size() / 2;
    // Puts the element of sorted position half in its place, with nothing larger before it. For 4,
    // 1, 3, 2 half is 2 and upper is 3; the largest element before it is 2, so the result is 2.5.
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(half), values.end());
    const double upper = values[half];
    if (values.size() % 2 == 1) return upper;
    // The lower middle element is the largest of the elements before the upper one.
    const double lower = *std::max_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(half));
    return 0.5 * (lower + upper);
}

// The distance of a point from the sensor, in single precision as the sensor gives it.
float pointDistance(const mapping::Vector3<float>& p) { return std::sqrt(p.x * p.x + (p.y * p.y + p.z * p.z)); }

// The times and point distances of the "scan" profiles in [window.start, window.end), and
// the times of the first and the last profile of the whole stream.
void initAllScanTimesAndAllScanPtDistances(const SensorData& sensorData, const TimeWindow& window,
                                           std::vector<long long>& profileTimes, StopDetector::Distances& distances,
                                           long long& firstScanTime, long long& lastScanTime) {
    // Values are appended below, so leftovers would shift the distances against their times.
    if (!profileTimes.empty() || !distances.values.empty())
        AMBULA_THROW("Scan times and distances must be empty when initializing them");
    const auto stream = sensorData.rangefinderSensors.find("scan");
    if (stream == sensorData.rangefinderSensors.end()) AMBULA_THROW("No scan entry in range finder data");
    const auto& profiles = stream->second;
    if (profiles.empty()) AMBULA_THROW("Scan entries are empty");

    // Taken from the first profile of the whole stream, even when that one lies outside the
    // window. Profiles inside the window must have the same number of points.
    const std::size_t pointCount = profiles.begin()->second->getRanges().size();
    firstScanTime = profiles.begin()->first;
    lastScanTime = profiles.rbegin()->first;
    distances.pointCount = pointCount;

    const auto first = profiles.lower_bound(window.start);
    // A reversed window gives an empty range. Without this case last could lie before first, and
    // std::distance would run past the end of the map.
    const auto last = window.end < window.start ? first : profiles.lower_bound(window.end);
    const auto count = static_cast<std::size_t>(std::distance(first, last));
    profileTimes.reserve(count);
    distances.values.reserve(count * pointCount);
    for (auto it = first; it != last; ++it) {
        profileTimes.push_back(it->first);
        const auto& ranges = it->second->getRanges();
        if (ranges.size() != pointCount) AMBULA_THROW("One scan is missing some scan points.");
        // Stored profile by profile: point p of the window's profile j lands at j * pointCount +
        // p. A profile of another size would displace the rows after it, hence the check before
        // this loop.
        for (const auto& point : ranges) distances.values.push_back(pointDistance(point.position));
    }
}

// The median over all points of each point's k-th smallest absolute deviation from its
// mean over the profiles [start, start + count). Points with a non-finite distance in the
// interval give no value; they are counted in invalidPoints.
struct IntervalMeasure {
    // Remains 0 when fewer than two points had finite distances throughout the interval; valid is
    // then false.
    double measure = 0.0;
    // False makes determinePotentialAnchorSecs skip the whole decision interval that holds this
    // measure.
    bool valid = false;
};

// The last four parameters are scratch space, reset here and reused from one interval to the next
// to spare allocations. The caller must pass a count of at least 2 and keep start + count within
// the stored profiles.
IntervalMeasure medDevOverIntervalForEveryPx(const StopDetector::Distances& distances, std::size_t start,
                                             std::size_t count, double fracOfPtsContainingNansToBeInvalid,
                                             std::vector<double>& sums, std::vector<char>& finite,
                                             std::vector<double>& deviations, std::vector<double>& values) {
    const std::size_t pointCount = distances.pointCount;
    const float* base = distances.values.data() + start * pointCount;
    sums.assign(pointCount, 0.0);
    finite.assign(pointCount, 1);
    for (std::size_t j = 0; j < count; ++j) {
        const float* row = base + j * pointCount;
        for (std::size_t p = 0; p < pointCount; ++p) {
            const double d = row[p];
            // A NaN or infinity spoils the sum of this point, but such a point is skipped below
            // through finite.
            sums[p] += d;
            if (!std::isfinite(d)) finite[p] = 0;
        }
    }

    // k = max(floor(0.68 N) - 1, 1), counted from 0.
    const std::size_t k = static_cast<std::size_t>(
        std::max(static_cast<long long>(std::floor(0.68 * static_cast<double>(count))) - 1, 1LL));
    values.clear();
    std::size_t invalidPoints = 0;
    deviations.resize(count);
    for (std::size_t p = 0; p < pointCount; ++p) {
        if (!finite[p]) {
            ++invalidPoints;
            continue;
        }
        const double mean = sums[p] / static_cast<double>(count);
        for (std::size_t j = 0; j < count; ++j)
            deviations[j] = std::abs(static_cast<double>(base[j * pointCount + p]) - mean);
        // With 20 profiles 0.68 N is 13.6, so k is 12 and the 13th smallest deviation is taken.
        // With 2 profiles the lower bound makes k 1, the larger of the two, so k stays inside the
        // vector.
        std::nth_element(deviations.begin(), deviations.begin() + static_cast<std::ptrdiff_t>(k), deviations.end());
        values.push_back(deviations[k]);
    }
    // With 1000 points and a fraction of 0.75, 750 invalid points are enough to flag the interval.
    // Its median is still returned, only marked as not valid.
    const bool flagged =
        static_cast<double>(invalidPoints) >= static_cast<double>(pointCount) * fracOfPtsContainingNansToBeInvalid;
    // Must come before the median, because medianOfVector throws on fewer than two values.
    if (values.size() < 2) return {0.0, false};
    return {medianOfVector(values), !flagged};
}

}  // namespace

// Member initialisers run in the order in which the fields are declared, not in the order of this
// list. Five fields therefore start at zero here and get their option values in the body.
StopDetector::Param::Param()
    : nrOfScansInMeasureInterval(readOption(Keys::NrOfScansInMeasureInterval)), incrementerOfMeasureScans(0),
      maxCutOff(readOption(Keys::MaxCutOff)),
      fractionRequiredToBeAboveCutoffForMoving(readOption(Keys::FractionRequiredToBeAboveCutoffForMoving)),
      nMeasurePtsInDecisionInterval(0), fracOfPtsContainingNansToBeInvalid(0.0), minTimeOfStoppedAnchorSection(0.0),
      minCutOffTimeAtBorder(0.0) {
    // The keys are read in this order, whatever the order of the fields.
    incrementerOfMeasureScans = readOption(Keys::IncrementerOfMeasureScans);
    // An int option widened with its sign: a negative value becomes a huge count.
    nMeasurePtsInDecisionInterval =
        static_cast<std::uint64_t>(static_cast<std::int64_t>(readOption(Keys::NMeasurePtsInDecisionInterval)));
    fracOfPtsContainingNansToBeInvalid = readOption(Keys::FracOfPtsContainingNansToBeInvalid);
    minTimeOfStoppedAnchorSection = readOption(Keys::MinTimeOfStoppedAnchorSection);
    minCutOffTimeAtBorder = readOption(Keys::MinCutOffTimeAtBorder);
}

void StopDetector::Param::checkConsistency() const {
    if (nrOfScansInMeasureInterval < 2) AMBULA_THROW("NrOfScansInMeasureInterval is too small");
    const double lowestFraction = 1.0 / nrOfScansInMeasureInterval;
    // Written as a negated range so that NaN, which fails both comparisons, is refused too. The
    // same holds for maxCutOff below.
    if (!(fractionRequiredToBeAboveCutoffForMoving <= 1.0 &&
          fractionRequiredToBeAboveCutoffForMoving >= lowestFraction))
        AMBULA_THROW("fractionRequiredToBeAboveCutoffForMoving is too small/large");
    if (!(maxCutOff >= 1e-5 && maxCutOff <= 10.0)) AMBULA_THROW("maxCutOff has no sensible value");
    // A step of 0 would keep the measuring loop on the same profile forever.
    if (incrementerOfMeasureScans < 1) AMBULA_THROW("incrementerOfMeasureScans is too small");
    if (nMeasurePtsInDecisionInterval < 2u) AMBULA_THROW("nMeasurePtsInDecisionInterval is too small");
    if (fracOfPtsContainingNansToBeInvalid > 1.0 || fracOfPtsContainingNansToBeInvalid < lowestFraction)
        AMBULA_THROW("fracOfPtsContainingNansToBeInvalid has no sensible value");
    if (minTimeOfStoppedAnchorSection < 1e-4) AMBULA_THROW("minTimeOfStoppedAnchorSection is too small");
    // Cutting this border at both ends may take at most the minimum length of a stop: with 30 s
    // the limit is 15 s.
    if (minCutOffTimeAtBorder > 0.5 * minTimeOfStoppedAnchorSection)
        AMBULA_THROW("minCutOffTimeAtBorder is larger than half of minTimeOfStoppedAnchorSection");
}

// Either finishes the detection or throws. Profile times and distances are local and released at
// the end; the measures, the two sets of sections and the first and last time of the stream stay
// in the object.
StopDetector::StopDetector(std::shared_ptr<const SensorData> sensorData, const TimeWindow& window,
                           const AnchorSections& anchorSections) {
    param.checkConsistency();
    if (!sensorData) AMBULA_THROW("No sensor data given to the stop detection");

    std::vector<long long> profileTimes;
    Distances distances;
    initAllScanTimesAndAllScanPtDistances(*sensorData, window, profileTimes, distances, firstScanTime, lastScanTime);
    // Measure intervals of N profiles and the window W need at least N profiles.
    if (profileTimes.size() < static_cast<std::size_t>(param.nrOfScansInMeasureInterval))
        AMBULA_THROW("The time window holds fewer range profiles than one measure interval");

    // A span already covered by an anchor section leaves nothing to detect, and one without an
    // anchor marker offers no reference for the cut-off. Both cases end here, before the costly
    // measuring.
    const TimeWindow profileSpan(profileTimes.front(), profileTimes.back());
    if (anchorSections.isInAnchorSection(profileSpan)) AMBULA_THROW("All Hokuyo points are in an anchor section.");
    if (anchorSections.size() == 0 || !anchorSections.containsAnyAnchorMarker(profileSpan))
        AMBULA_THROW("No anchor section found (required to estimate cutoff in StopDetector)");

    detectStops_internal(anchorSections, profileTimes, distances);
}

void StopDetector::detectStops_internal(const AnchorSections& anchorSections,
                                        const std::vector<long long>& profileTimes, const Distances& distances) {
    const std::size_t n = profileTimes.size();
    const std::size_t intervalLength = static_cast<std::size_t>(param.nrOfScansInMeasureInterval);
    const std::size_t increment = static_cast<std::size_t>(param.incrementerOfMeasureScans);
    const std::size_t halfInterval = intervalLength / 2;

    std::vector<std::size_t> invalidMeasures;
    std::vector<double> sums, deviations, values;
    std::vector<char> finite;
    measures.reserve(n / increment + 1);
    // Measure number k belongs to profile k * increment. determinePotentialAnchorSecs uses this to
    // get from measures back to times, so a measure is stored even when it is invalid.
    for (std::size_t i = 0; i < n; i += increment) {
        // The interval is centred on profile i and shifted to lie inside the window.
        const std::size_t start = std::min(n - intervalLength, i > halfInterval ? i - halfInterval : 0);
        const IntervalMeasure m =
            medDevOverIntervalForEveryPx(distances, start, intervalLength, param.fracOfPtsContainingNansToBeInvalid,
                                         sums, finite, deviations, values);
        // Records the index of the measure about to be appended, so it has to come before the
        // push_back.
        if (!m.valid) invalidMeasures.push_back(measures.size());
        measures.push_back({profileTimes[i], m.measure});
    }

    AnchorSections potentialStops;
    // Reads the member measures, so the loop above must have finished.
    determinePotentialAnchorSecs(anchorSections, profileTimes, invalidMeasures, potentialStops, notMovingSections);

    // Cut the borders, where the measure intervals reach into the movement around a stop.
    const long long halfIntervalSpan =
        static_cast<long long>(param.incrementerOfMeasureScans) * param.nrOfScansInMeasureInterval / 2;
    const long long border =
        std::max(TimeConversion::convertToIntegerTime(param.minCutOffTimeAtBorder), halfIntervalSpan);
    const long long minLength = TimeConversion::convertToIntegerTime(param.minTimeOfStoppedAnchorSection);
    // Cutting both ends can turn a short window inside out. Its length is then negative and the
    // test against minLength drops it.
    for (const TimeWindow& w : potentialStops) {
        const TimeWindow cut(w.start + border, w.end - border);
        if (cut.end - cut.start > minLength) stops.insertSection(cut);
    }
}

// Uses the first unbroken run of measures whose times lie in an anchor section; later anchor
// sections do not count. The scatter seen while the device is known to stand still thus sets the
// scale for the rest.
double StopDetector::determineCutOff(const AnchorSections& anchorSections) const {
    auto first = std::find_if(measures.begin(), measures.end(),
                              [&](const MeasureOverTime& m) { return anchorSections.isAnchor(m.scanTime); });
    if (first == measures.end()) AMBULA_THROW("No anchor section found.");
    const auto last = std::find_if(first, measures.end(),
                                   [&](const MeasureOverTime& m) { return !anchorSections.isAnchor(m.scanTime); });
    // The run needs as many measures as an interval has profiles. This also gives medianOfVector
    // its two values.
    if (std::distance(first, last) < static_cast<std::ptrdiff_t>(param.nrOfScansInMeasureInterval))
        AMBULA_THROW("Anchor section is too short for estimation of cutoff.");
    std::vector<double> values;
    values.reserve(static_cast<std::size_t>(std::distance(first, last)));
    for (auto it = first; it != last; ++it) values.push_back(it->measure);
    const double c = 1.2 * medianOfVector(values);
    // A median of 0.002 gives 0.0024, while 0.02 gives 0.024 and is held to a maxCutOff of 0.01.
    // The lower bound keeps the cut-off positive, and checkConsistency keeps maxCutOff from
    // falling below it.
    return std::max(std::min(c, param.maxCutOff), 1e-5);
}

namespace {
// The number of a decision interval's measures that must exceed the cut-off.
std::size_t requiredCount(std::size_t measureCount, double fraction) {
    const double t = std::floor(static_cast<double>(measureCount) * fraction);
    // 20 measures at 0.05 require 1, 50 require 2. With a result of 0 no interval could be
    // stationary and every one would count as moving, hence the minimum of 1.
    return std::max<std::size_t>(1, t > 0.0 ? static_cast<std::size_t>(t) : 0);
}
}  // namespace

// Strictly fewer measures than required may exceed the cut-off: with 20 measures at 0.05, a single
// one is enough to deny a stop.
bool StopDetector::isStationary(std::vector<MeasureOverTime>::const_iterator first,
                                std::vector<MeasureOverTime>::const_iterator last, double cutOff) const {
    const auto count = static_cast<std::size_t>(std::distance(first, last));
    const auto above = static_cast<std::size_t>(
        std::count_if(first, last, [&](const MeasureOverTime& m) { return m.measure > cutOff; }));
    return above < requiredCount(count, param.fractionRequiredToBeAboveCutoffForMoving);
}

void StopDetector::determinePotentialAnchorSecs(const AnchorSections& anchorSections,
                                                const std::vector<long long>& profileTimes,
                                                const std::vector<std::size_t>& invalidMeasures,
                                                AnchorSections& potentialStops, AnchorSections& notMoving) const {
    const double cutOff = determineCutOff(anchorSections);
    const std::size_t m = measures.size();
    const std::uint64_t decisionLength = param.nMeasurePtsInDecisionInterval;
    // Compared at full 64-bit width before narrowing. A negative option, which has become a huge
    // count and passes checkConsistency, is stopped here.
    if (decisionLength > m) AMBULA_THROW("Not enough points to perform stop detection.");
    const std::size_t length = static_cast<std::size_t>(decisionLength);
    const std::size_t increment = static_cast<std::size_t>(param.incrementerOfMeasureScans);

    for (std::size_t start = 0; start + length <= m; start += length) {
        // The last interval takes in the remainder. With 50 measures and a length of 20 the
        // intervals are [0, 20) and [20, 50), so no measures are left over at the end.
        const bool lastInterval = start + 2 * length > m;
        const std::size_t end = lastInterval ? m : start + length;
        const std::size_t count = end - start;
        const auto first = measures.begin() + static_cast<std::ptrdiff_t>(start);
        const auto last = measures.begin() + static_cast<std::ptrdiff_t>(end);

        const bool holdsInvalid = std::any_of(invalidMeasures.begin(), invalidMeasures.end(),
                                              [&](std::size_t index) { return index >= start && index < end; });
        // One invalid measure discards the whole interval, which then enters neither set of
        // sections.
        if (holdsInvalid) continue;

        const std::size_t required = requiredCount(count, param.fractionRequiredToBeAboveCutoffForMoving);
        // Movement is tested against twice the cut-off. An interval whose measures lie between the
        // two limits can be neither stationary nor moving, and it then enters notMoving alone.
        const auto clearlyMoving = static_cast<std::size_t>(
            std::count_if(first, last, [&](const MeasureOverTime& x) { return x.measure > 2.0 * cutOff; }));
        const bool moving = clearlyMoving >= required;
        const bool stationary = isStationary(first, last, cutOff);

        // An inner interval ends at the time of the next one's first profile, so neighbours meet
        // without a gap. That index exists because at least one more full interval follows.
        TimeWindow window(profileTimes[increment * start],
                          lastInterval ? profileTimes.back() : profileTimes[increment * (start + count)]);
        if (stationary) potentialStops.insertSection(window);
        if (!moving) {
            // The widening to the ends of the whole stream applies to notMoving only, so it has to
            // stay after the insertion into potentialStops.
            if (start == 0) window.start = firstScanTime;
            if (lastInterval) window.end = lastScanTime;
            notMoving.insertSection(window);
        }
    }
}

// Works on a copy and adds the trimmed stops, not the wider notMovingSections.
AnchorSections StopDetector::addToAnchorSections(const AnchorSections& sections) const {
    AnchorSections result = sections;
    result.includeAnchorSections(stops);
    return result;
}

// Filters the given sections and returns them whole, not cut to the moving part. Intervals skipped
// for invalid measures were not added to notMovingSections, so they do not speak against movement.
std::vector<TimeWindow> StopDetector::getTimeWindowsOfMovement(const AnchorSections& sections) const {
    std::vector<TimeWindow> result;
    for (const TimeWindow& w : sections)
        if (!notMovingSections.isInAnchorSection(w)) result.push_back(w);
    return result;
}

namespace {
// Lets unique_ptr close the file on every way out of printResult.
struct FileCloser {
    void operator()(std::FILE* f) const {
        if (f != nullptr) std::fclose(f);
    }
};
using File = std::unique_ptr<std::FILE, FileCloser>;
}  // namespace

void StopDetector::printResult() const {
    const File stopped(std::fopen(kStoppedFile, "w"));
    const File notStopped(std::fopen(kNotStoppedFile, "w"));
    for (const MeasureOverTime& m : measures) {
        // Sorted by the trimmed stops, so measures from the cut borders go to the not stopped
        // file. If a file could not be opened, its measures are dropped without an error.
        std::FILE* target = stops.isAnchor(m.scanTime) ? stopped.get() : notStopped.get();
        if (target != nullptr)
            std::fprintf(target, "%f\t%f\n", TimeConversion::convertToSeconds(m.scanTime), m.measure);
    }
}

}  // namespace Ux::Ambula
