/*
 * Cuts a scan sequence into overlapping time windows by how far the column angle has turned.
 * Columns are first thinned into records with a continuous angle, these are grouped into sections,
 * and neighbouring sections are then joined into windows. Records that the anchors claim never
 * open a section, so a stop stays whole.
 */
#include "ambula/foundation/SplitSequence.h"
#include "ambula/foundation/Time.h"

#include <cmath>
#include <limits>

namespace Ux::Ambula {

namespace {

constexpr double kTwoPi = 6.283185307179586;
constexpr double kOneDegree = 0.017453292519943295;

struct ColumnRecord {
    long long time;
    double unwrapped;  // radians, continuing over revolutions
    double raw;        // radians, within one turn
};

struct Section {
    ColumnRecord first, last, middle;
};

// One record per column that turned more than a degree from the last kept one; the
// unwrapped angle continues across the head's passes through zero.
std::vector<ColumnRecord> columnRecords(const std::vector<const IMobileScanData*>& scans) {
    std::vector<ColumnRecord> records;
    for (const IMobileScanData* scan : scans) {
        const int columns = scan->getColumnCount();
        for (int i = 0; i < columns; ++i) {
            const long long t = scan->getColumnEndTime(i);
            const double theta = std::fmod(scan->getColumnAngle(i), kTwoPi);
            if (records.empty()) {
                records.push_back({t, theta, theta});
                continue;
            }
            const ColumnRecord& kept = records.back();
            double unwrapped;
            // A drop in the raw angle counts as a pass through zero. From raw and unwrapped 6.2, a
            // theta of 0.1 gives ceil(0.987) = 1 turn, so 6.383; a following 0.3 takes
            // floor(1.016) = 1 and gives 6.583.
            if (theta < kept.raw - kOneDegree) unwrapped = std::ceil(kept.unwrapped / kTwoPi) * kTwoPi + theta;
            else if (theta > kept.raw + kOneDegree) unwrapped = std::floor(kept.unwrapped / kTwoPi) * kTwoPi + theta;
            else continue;
            records.push_back({t, unwrapped, theta});
        }
    }
    return records;
}

long long half(long long a, long long b) { return midpointTime(a, b); }

}  // namespace

std::map<long long, TimeWindow> splitSequence(const std::vector<const IMobileScanData*>& scans, double sectionAngle,
                                              double overlapAngle, const AnchorSections& anchors) {
    const std::vector<ColumnRecord> records = columnRecords(scans);
    std::map<long long, TimeWindow> result;
    // Later steps read the front record and the first and last window, so both must exist.
    if (records.empty()) return result;

    std::vector<Section> sections{{records.front(), records.front(), records.front()}};
    for (const ColumnRecord& r : records) {
        const bool anchor = anchors.isAnchor(r.time);
        Section& current = sections.back();
        const double turned = r.unwrapped - current.first.unwrapped;
        if (!anchor && turned > sectionAngle) {
            // This may reallocate the vector and leave current dangling, hence the continue.
            sections.push_back({r, r, r});
            continue;
        }
        current.last = r;
        // The middle ends up as the last non-anchor record within the overlap angle, or stays at
        // the section's first record.
        if (!anchor && turned < overlapAngle) current.middle = r;
    }

    if (sections.size() == 1) {
        result[0] = TimeWindow(sections.front().first.time, sections.front().last.time);
    } else {
        // Each window runs into the next section up to its middle, which makes the overlap. Three
        // sections give two windows, and the last section starts none of its own.
        for (std::size_t i = 0; i + 1 < sections.size(); ++i) {
            const Section& s = sections[i];
            long long key = half(s.first.time, s.middle.time);
            for (const TimeWindow& w : anchors)
                if (w.contains(key)) {
                    key = w.end;  // windows are never joined inside a stop
                    break;
                }
            result[key] = TimeWindow(s.first.time, sections[i + 1].middle.time);
        }
    }
    // The outer bounds no longer depend on the first and last record; a single window gets both.
    result.begin()->second.start = kMinTime;
    result.rbegin()->second.end = kNoTime;
    return result;
}

}  // namespace Ux::Ambula
