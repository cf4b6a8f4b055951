/*
 * Picks times along a trajectory: the mandatory times inside it and, between those, the node times
 * at which the path travelled has grown beyond the spacing. One pass over the nodes carries the
 * earliest time still open and the distance since the last choice. A mandatory time is chosen and
 * restarts the distance, while a reset time restarts it without being chosen.
 */
#include "ambula/foundation/EqualDistancePoints.h"

#include <algorithm>

#include "data/TimeConversion.h"

namespace Ux::Ambula {

namespace {
std::vector<long long> sortedUnique(std::vector<long long> times) {
    std::sort(times.begin(), times.end());
    // unique drops only neighbouring duplicates, so the sort has to come first.
    times.erase(std::unique(times.begin(), times.end()), times.end());
    return times;
}
}  // namespace

std::vector<long long> generateEqualDistancePoints(double spacing, const TrajectoryData& data,
                                                   const std::vector<long long>& mandatoryTimes,
                                                   const std::vector<long long>& resetTimes) {
    std::vector<long long> chosen;
    if (data.nodes.empty()) return chosen;
    // Sorted, so that every mandatory time is taken in its node interval, in order.
    const std::vector<long long> mandatory = sortedUnique(mandatoryTimes);
    const std::vector<long long> resets = sortedUnique(resetTimes);
    const auto firstAtOrAfter = [](const std::vector<long long>& times, long long t) {
        return std::lower_bound(times.begin(), times.end(), t);
    };

    long long a = TimeConversion::convertToIntegerTime(data.nodes.front().time);
    double travelled = 0.0;
    // Chooses the open mandatory times before the given time, or up to and including it, and moves
    // a past each one so that it is not taken again.
    const auto takeMandatory = [&](long long before, bool inclusive) {
        bool took = false;
        for (auto m = firstAtOrAfter(mandatory, a);
             m != mandatory.end() && (*m < before || (inclusive && *m == before)); ++m) {
            if (!chosen.empty() && chosen.back() == *m) continue;  // already chosen by distance
            chosen.push_back(*m);
            a = *m + 1;
            travelled = 0.0;
            took = true;
        }
        return took;
    };

    for (std::size_t i = 1; i < data.nodes.size(); ++i) {
        travelled += (data.nodes[i].pose.translation - data.nodes[i - 1].pose.translation).norm();
        const long long c = TimeConversion::convertToIntegerTime(data.nodes[i].time);
        // A mandatory time in the interval takes precedence: the node itself is then not tested
        // for distance or resets.
        if (takeMandatory(c, false)) continue;
        // The distance must exceed the spacing. With spacing 1.0 and nodes 0.4 apart, the sums are
        // 0.4, 0.8 and 1.2, so the third node after the start is chosen.
        if (travelled > spacing) {
            chosen.push_back(c);
            a = c;
            travelled = 0.0;
            continue;
        }
        const auto r = firstAtOrAfter(resets, a);
        if (r != resets.end() && *r < c) {
            // Moves past the reset, so that the same one does not clear the distance again at the
            // next node.
            a = *r + 1;
            travelled = 0.0;
        }
    }
    // A mandatory time on the last node lies within the trajectory too.
    takeMandatory(TimeConversion::convertToIntegerTime(data.nodes.back().time), true);
    return chosen;
}

}  // namespace Ux::Ambula
