#pragma once
// The moving-objects filter settings that the tests, benchmarks and the example share:
// 0.2 m cells (the corridor's columns are 1.44 degrees apart, about 0.11 m at the walkers'
// 4-5 m, and single-column runs are dropped, so 0.1 m cells leave almost no candidates),
// 2 m margin, miss ratio 0.6, more than 5 misses, outline thickness 1.

#include "ambula/scananalysis/MovingObjectsFilter.h"

namespace ambula_test {

inline Ux::Ambula::MovingObjectsFilter::Settings movingObjectsSettings() {
    Ux::Ambula::MovingObjectsFilter::Settings s;
    s.cellSize = 0.2;
    s.margin = 2.0;
    s.missRatioThreshold = 0.6;
    s.minMissCount = 5;
    s.hitLineThickness = 1;
    return s;
}

}  // namespace ambula_test
