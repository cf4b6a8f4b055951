#pragma once
// splitSequence: cuts a scan sequence into overlapping time windows by the rotation of the
// scanner head. A new section starts each time the head has turned more than sectionAngle
// since the section began (never inside a stop); each window reaches into the next section
// up to overlapAngle of head rotation, so consecutive windows overlap.
//
// The result maps each window's key time (where it is joined to the ones before it) to the
// window; the first window is open at its start (the smallest 64-bit integer) and the last
// one at its end (the largest). No column at all gives an empty map.

#include <map>
#include <vector>

#include "data/AnchorSections.h"
#include "data/IMobileScanData.h"
#include "data/TimeWindow.h"

namespace Ux::Ambula {

std::map<long long, TimeWindow> splitSequence(const std::vector<const IMobileScanData*>& scans, double sectionAngle,
                                              double overlapAngle, const AnchorSections& anchors);

}  // namespace Ux::Ambula
