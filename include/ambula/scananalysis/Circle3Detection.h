#pragma once
// Circle detection in scans: the arcs that sphere targets leave in the scan columns.
//
// extractCircles3 (exported) finds circles of an expected radius in a selection of a mobile
// scan. Stationary scans: the host's sphere fit first locates the spheres and detection runs
// in an ellipse around each; moving scans: detection runs over the whole selection, in blocks
// of 600 columns on TBB workers (at the lowest thread priority, restored after each chunk).
// Per column, detectCirclesInColumns walks down the rows, proposes arcs from three points,
// checks them, extends them along the column and refits them.
//
// The remaining declarations are the detection's internal steps, exposed for tests.

#include <functional>
#include <memory>
#include <vector>

#include "ambula/scananalysis/Circle3.h"
#include "ambula/scananalysis/Circle3Fit.h"
#include "core/CancelInfo.h"
#include "core/Progress.h"
#include "data/IMobileScanData.h"
#include "kv/SmartPtr.h"
#include "ux/Selection.h"

namespace Ux::Ambula {

struct CircleDetectionParams {
    double radius = 0.0;
    double minRadiusFactor = 0.4;
    double maxRadiusFactor = 1.2;
    double minDistance = 0.6;
    double maxDistance = 20.0;
    std::int32_t minIntensity = 1300;
    std::int32_t rowStep = 2;
    std::int32_t minRowSpan = 4;
    double arcTolerance = 0.004;
    double bulgeTolerance = 0.006;
    double maxRmsError = 7.5e-4;
    double maxResidualCorrelation = 2.5e-7;
    double minArcAngle = 1.3962634015954636;  // 80 degrees
};

using DetectedCircle = Circle3<float, Info>;

std::vector<DetectedCircle> extractCircles3(Kv_1_1::SmartPtr<Ux::SelectionEntry> selection, double radius, bool filter,
                                            std::shared_ptr<IProgress> progress,
                                            std::shared_ptr<Ux::ICancelInfo> cancel);

namespace circle_detection {

constexpr int BLOCK_SIZE = 600;

std::vector<DetectedCircle> detectCircles3(const CircleDetectionParams& params,
                                           Kv_1_1::SmartPtr<Ux::SelectionEntry> selection,
                                           std::shared_ptr<IProgress> progress,
                                           std::shared_ptr<Ux::ICancelInfo> cancel);
// Keeps the circles within the radius bounds, the rms error, the smallest arc angle and a
// residual correlation of at most 5e-6, in order.
void filterDetectedCircles(std::vector<DetectedCircle>& circles, const CircleDetectionParams& params);
// The polar angle between the rays of the middle rows R/2 and R/2 + 1 at column C/2.
double rowThetaStep(const IMobileScanData& scan);
// A parallel loop over [begin, end) in chunks of at least one; mode 0 runs each chunk at
// priority -2, mode 2 at 2, mode 1 leaves it; the previous priority returns after each chunk.
void parallelForWithPriority(int begin, int end, std::function<void(int, int)> body, int mode);

// What one column walk reads.
struct ColumnInputs {
    const CircleDetectionParams* params = nullptr;
    std::int32_t rowsPerMetre = 0;
    Ux::Rect rect;
    const Ux::SelectionEntry* selection = nullptr;  // null for a plain rectangle
    const IMobileScanData* scan = nullptr;
    double rMin = 0.0;
    double rMax = 0.0;
};

// The point of pixel (x = column, y = row): false without scan, outside the rectangle
// (right and bottom exclusive), outside the selection, or without a point.
bool readScanPoint(const IMobileScanData* scan, const Ux::Rect& rect, const Ux::SelectionEntry* selection, int x, int y,
                   ScanPointRecord& record);
// The intensity of a record: (smallest + largest colour byte) * 8 for a coloured point,
// else the raw 16-bit value.
int intensityOf(const ScanPointRecord& record);
// Walks the columns [firstColumn, endColumn) and appends their circles.
void detectCirclesInColumns(const ColumnInputs& inputs, int firstColumn, int endColumn,
                            std::vector<DetectedCircle>& out);

}  // namespace circle_detection

}  // namespace Ux::Ambula
