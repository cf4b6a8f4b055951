#pragma once
// Helpers of the scanner-only feature search on a line image, shared with the tests.

#include <utility>
#include <vector>

#include <opencv2/core.hpp>

namespace Ux::Ambula {

// (start, length) of the tiles along one image axis of this extent: steps of min(extent,
// 500); a tile whose next step would reach the border stretches to it, and the next step
// still starts inside it (1200 gives 0-499, 500-1199, 1000-1199).
std::vector<std::pair<int, int>> tileRanges(int extent);

// A copy of an 8-bit mask keeping only the columns that share a set row with a neighbouring
// column; the border columns are kept when their inner neighbour was.
cv::Mat filterIsolatedColumns(const cv::Mat& mask);

}  // namespace Ux::Ambula
