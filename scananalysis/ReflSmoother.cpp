/*
 * Evens out brightness between parts of scans that see the same places, and writes the result back
 * as reflectance. Scans are cut into column windows, called subscans, whose points are filed into
 * cubic cells over one world box. A ColorBalancer collects statistics per cell and subscan,
 * derives targets from them and then adjusts the points, whose red channel goes into one 8-bit
 * image per scan. These steps depend on each other in that order. The images can be stored as PNG
 * files, and applying them turns grey values back into raw reflectance through an inverse table.
 * Throughout, grey 0 means that a pixel has no value.
 */
#include "ambula/scananalysis/ReflSmoother.h"

#include <algorithm>
#include <cmath>
#include <thread>

#include <tbb/blocked_range.h>

#include "ScanAccess.h"
#include "ScanAnalysisOptions.h"
#include "ambula/foundation/CheckedLookup.h"
#include "ambula/foundation/Exceptions.h"
#include "ambula/foundation/InternalError.h"
#include "ambula/foundation/ParallelFor.h"
#include "ambula/trajectory/ROSDataConverter.h"
#include "data/LargeImageSerialization.h"
#include "kv/File.h"
#include "ux/Models.h"
#include "ux/Selection.h"

namespace Ux::Ambula {

namespace {

constexpr const char* FILE_NAME = "ReflSmoother";
constexpr const wchar_t* CHECK = L"Ux::Ambula::ReflSmoother::Param::checkConsistency";
constexpr const wchar_t* CONSTRUCT = L"Ux::Ambula::ReflSmoother::ReflSmoother";
constexpr const wchar_t* RUN = L"Ux::Ambula::ReflSmoother::run";
constexpr const wchar_t* CREATE = L"Ux::Ambula::ReflSmoother::createCompensationImages";

// Must not come back: callers carry on below the call as if the checked condition held.
[[noreturn]] void fail(const Kv_1_1::String& message, const wchar_t* function, unsigned line) {
    throwInternalError(message, Kv_1_1::String(function), FILE_NAME, line);
}

void checkCancelAt(const std::shared_ptr<Ux::ICancelInfo>& cancel, const wchar_t* function, unsigned line) {
    if (cancel && cancel->isCancelled())
        throw CancelException(Kv_1_1::String(function), Kv_1_1::String(FILE_NAME), line);
}

// Used inside parallel bodies, which return quietly on cancellation; checkCancelAt then throws
// from the sequential code that follows.
bool cancelled(const std::shared_ptr<Ux::ICancelInfo>& cancel) { return cancel && cancel->isCancelled(); }

void add(const std::shared_ptr<IProgress>& progress, double points) {
    if (progress) progress->addProgress(points);
}

// A minimum equal to maxVector is the mark of a box that holds nothing yet.
bool isMaxVector(const Kv_1_1::Vec3d<double>& v) { return v == Kv_1_1::KvBoundingBoxTraits<double>::maxVector; }

// The union rule of the world box: an empty box becomes the point; else per axis the
// minimum moves down or the maximum up.
void addPoint(Ux::BoundingBoxTemplate<double>& box, const Kv_1_1::Vec3d<double>& p) {
    if (isMaxVector(box.minimum)) {
        box.minimum = box.maximum = p;
        return;
    }
    // The else is enough because minimum <= maximum holds on each axis, so one coordinate cannot
    // lie below the one and above the other.
    for (std::size_t i = 0; i < 3; ++i) {
        if (p[i] < box.minimum[i]) box.minimum[i] = p[i];
        else if (p[i] > box.maximum[i]) box.maximum[i] = p[i];
    }
}
// The two extreme corners suffice, since the union works on each axis separately.
void addBox(Ux::BoundingBoxTemplate<double>& box, const Ux::BoundingBoxTemplate<double>& other) {
    addPoint(box, other.minimum);
    addPoint(box, other.maximum);
}

// Visits a strip's pixels through their world points.
class GlobalBoundingBoxVisitor : public Ux::FindBoundingBoxVisitor {
public:
    GlobalBoundingBoxVisitor(const Trajectory* trajectory_, const IMobileScanData* scan_)
        : trajectory(trajectory_), scan(scan_) {}
    ~GlobalBoundingBoxVisitor() override = default;
    // The point passed in is ignored; row and column come from the base class, which has them only
    // after setColRowInfoRequested(true). A world position of exactly (0, 0, 0) stands for no
    // point and leaves the box as it was.
    int visit(const Ux::ScanPt&) override {
        const Kv_1_1::ScanPtColor<Kv_1_1::Vec3d<float>> world =
            scan->getGlobalScanPt(getRow(), getColumn(), *trajectory);
        if (world.position.x == 0.0f && world.position.y == 0.0f && world.position.z == 0.0f) return 0;
        Ux::ScanPt p;
        p.position = world.position;
        return Ux::FindBoundingBoxVisitor::visit(p);
    }

private:
    // Both pointers are borrowed, so scan and trajectory must outlive the visitor.
    const Trajectory* trajectory;
    const IMobileScanData* scan;
};

// Splits the columns into strips, measures them in parallel with a visitor for each, and merges
// the strip boxes afterwards in one thread.
Ux::BoundingBoxTemplate<double> computeScanBoundingBox(const IMobileScanData* scan, const Trajectory& trajectory) {
    const unsigned hardware = std::thread::hardware_concurrency();
    // hardware_concurrency may return 0 when the number is unknown; n is a divisor below and must
    // be at least 1.
    const int n = hardware == 0 ? 1 : static_cast<int>(hardware);
    const Kv_1_1::SmartPtr<Ux::PtDataScan> data =
        requirePointData(*scan, L"computeScanBoundingBox", FILE_NAME, __LINE__);
    const int C = data->getColumnCount();
    const int R = data->getRowCount();
    Ux::BoundingBoxTemplate<double> box({0, 0, 0}, {0, 0, 0});
    const auto* pointSet = dynamic_cast<const Ux::PointSet*>(scan);
    if (pointSet == nullptr || C <= 0) return box;
    // Strips of ceil(C / n) columns cover every column (C / n would miss the last ones).
    const int w = (C + n - 1) / n;
    std::vector<Kv_1_1::SmartPtr<Ux::SelectionEntry>> strips;
    for (int k = 0; k <= n; ++k) {
        // With C = 10 and n = 4, w is 3 and c runs through 0, 3, 6, 9 and 12. The last start is
        // clamped to column 9, and visiting that column again cannot change a union.
        const int c = k * w;
        const auto s = Kv_1_1::makeSmart<Ux::RectSelection>(pointSet->getScanDataInterf(), std::min(c, C - 1), 0,
                                                            std::min(C, c + w), R);
        if (s->getPointCount() > 1) strips.push_back(s);
    }
    std::vector<Ux::BoundingBoxTemplate<double>> boxes(strips.size());
    Ux::Ambula::parallelFor(tbb::blocked_range<std::size_t>(0, strips.size(), 1),
                            [&](const tbb::blocked_range<std::size_t>& r) {
                                for (std::size_t i = r.begin(); i != r.end(); ++i) {
                                    // The visitor gathers state while it runs, so it is local to
                                    // the strip; the result goes into the strip's own element of
                                    // boxes.
                                    GlobalBoundingBoxVisitor visitor(&trajectory, scan);
                                    visitor.setColRowInfoRequested(true);
                                    strips[i]->visit(visitor);
                                    if (visitor.getBox().isEmpty()) continue;  // no world point: adds nothing
                                    const auto lo = visitor.getMin(), hi = visitor.getMax();
                                    boxes[i] = Ux::BoundingBoxTemplate<double>({lo.x, lo.y, lo.z}, {hi.x, hi.y, hi.z});
                                }
                            });
    for (const auto& b : boxes)
        if (!b.isEmpty()) addBox(box, b);
    return box;
}

// Scan names become folder names: refuse what is not one plain folder level.
void checkFolderName(const IMobileScanData* scan, const wchar_t* function) {
    const std::wstring name = scan->getName().wstr();
    // The explicit length 3 makes the null character part of the searched set; without it the
    // literal would end there and a name with an embedded null would pass.
    const bool plain = !name.empty() && name != L"." && name != L".." &&
                       name.find_first_of(std::wstring(L"/\\\0", 3)) == std::wstring::npos;
    if (!plain) {
        Kv_1_1::String message(L"The scan's name cannot name a folder: \"");
        message << scan->getName() << L"\"";
        fail(message, function, __LINE__);
    }
}

}  // namespace

// ============================================================== parameters

ReflSmoother::Param::Param()
    : numberOfSubdivisionLevels(readOption(Options::ReflSmoother_NumberOfSubdivisionLevels)),
      cellUnitSize(readOption(Options::ReflSmoother_CellUnitSize)),
      gaussianMean(readOption(Options::ReflSmoother_GaussianMean)),
      gaussianStdDev(readOption(Options::ReflSmoother_GaussianStdDev)),
      phiSplitAngle(readOption(Options::ReflSmoother_PhiSplitAngle)),
      phiSplitAngleOverlap(readOption(Options::ReflSmoother_PhiSplitAngleOverlap)),
      targetPointsPerScanlineForAveraging(readOption(Options::ReflSmoother_TargetPointsPerScanlineForAveraging)) {}

void ReflSmoother::Param::checkConsistency() const {
    if (numberOfSubdivisionLevels < 1) {
        Kv_1_1::String m(L"Invalid subdivision levels: ");
        fail(m << numberOfSubdivisionLevels, CHECK, 139);
    }
    // A size of 0 is accepted: calculateGrid and gridDimension then fall back to 0.25.
    if (cellUnitSize < 0) {
        Kv_1_1::String m(L"Invalid cell unit size: ");
        fail(m << cellUnitSize, CHECK, 142);
    }
    // A split angle of 0 (or an infinite one) would never end a package window.
    if (!(phiSplitAngle > 0) || !std::isfinite(phiSplitAngle)) {
        Kv_1_1::String m(L"Invalid phi split angle: ");
        fail(m << phiSplitAngle, CHECK, 145);
    }
    // setupSubscans widens windows by the fraction overlap / split angle of the first window's
    // width. Keeping the overlap at or below the split angle limits this to one such width per
    // side. The negated comparison also refuses NaN.
    if (!(phiSplitAngleOverlap >= 0) || phiSplitAngleOverlap > phiSplitAngle) {
        Kv_1_1::String m(L"Invalid phi split angle offset: ");
        fail(m << phiSplitAngleOverlap, CHECK, 150);
    }
}

// ============================================================== construction

ReflSmoother::ReflSmoother(std::vector<const IMobileScanData*> scans_, const Trajectory& trajectory_,
                           Ux::BoundingBoxTemplate<double> boundingBox_, Param param_)
    : param(param_), scans(std::move(scans_)), trajectory(&trajectory_),
      colorBalancer(std::make_unique<Ux::ColorBalancer>(param_.numberOfSubdivisionLevels)), boundingBox(boundingBox_) {
    param.checkConsistency();
    if (scans.empty()) fail(L"No scan provided.", CONSTRUCT, 165);
    // Scans and trajectory are kept as pointers, so the caller must keep them alive for as long as
    // the smoother is used. The resolver stored here is the one both visit methods look up later
    // for points without a valid colour.
    for (const IMobileScanData* scan : scans) {
        const Kv_1_1::SmartPtr<Ux::PtDataScan> data = scan->getPointData();
        const auto* pointSet = dynamic_cast<const Ux::PointSet*>(scan);
        if (!data || pointSet == nullptr || !pointSet->getScanDataInterf())
            fail(L"No scan data interface available.", CONSTRUCT, 169);
        colorResolvers[scan] = Kv_1_1::makeSmart<Ux::ScanColorResolver>(data);
    }
    const Kv_1_1::Vec3d<double> diagonal = boundingBox.maximum - boundingBox.minimum;
    const double squared = diagonal.x * diagonal.x + diagonal.y * diagonal.y + diagonal.z * diagonal.z;
    if (isMaxVector(boundingBox.minimum) || isMaxVector(boundingBox.maximum) || std::llround(squared * 1e15) == 0)
        fail(L"Empty bounding box provided.", CONSTRUCT, 173);
}

ReflSmoother::~ReflSmoother() = default;

// One box serves all the scans, so that equal cell keys mean the same place in space whichever
// scan a point comes from.
Ux::BoundingBoxTemplate<double> ReflSmoother::computeGlobalBoundingBox(const std::vector<const IMobileScanData*>& scans,
                                                                       const Trajectory& trajectory) {
    Ux::BoundingBoxTemplate<double> box({0, 0, 0}, {0, 0, 0});
    for (const IMobileScanData* scan : scans) addBox(box, computeScanBoundingBox(scan, trajectory));
    return box;
}

// ============================================================== subscans and grids

std::vector<ReflSmoother::Window> ReflSmoother::setupSubscans(const IMobileScanData* scan) {
    const Kv_1_1::SmartPtr<Ux::PtDataScan> data =
        requirePointData(*scan, L"Ux::Ambula::ReflSmoother::setupSubscans", FILE_NAME, __LINE__);
    const int C = data->getColumnCount();
    std::vector<long long> starts, ends;
    for (int c = 0; c < C; ++c) {
        starts.push_back(scan->getColumnStartTime(c));
        ends.push_back(scan->getColumnEndTime(c));
    }
    // A scan taken from a fixed place is a single subscan over its whole width. Window bounds are
    // inclusive, hence C - 1.
    if (scan->isStationary()) return {Window{0, C - 1}};
    const SensorData none;
    const std::vector<TimeWindow> packages = ROSDataConverter(scan, none, 1).createMappingPackages(param.phiSplitAngle);
    // The scan's column count in the sense of the half-turn pairing: column c and column
    // c + N + 1 look the same way from opposite sides.
    const int N = scan->getSeamColumn();
    std::vector<Window> windows;
    for (const TimeWindow& package : packages) {
        // The search relies on column times that ascend. It stops at the first column that starts
        // after the package does. With starts 0, 10, 20, 30, ends 9, 19, 29, 39 and a package from
        // 5 to 25, first is 1, and last moves on from 1 to 2, the first column that ends after the
        // package.
        int first = 0;
        while (first < N && starts.at(static_cast<std::size_t>(first)) <= package.start) ++first;
        int last = first;
        while (last <= N && ends.at(static_cast<std::size_t>(last)) <= package.end) ++last;
        windows.push_back(Window{first, last});
    }
    if (windows.empty()) return windows;
    // The margin is taken from the first window and used for all of them. A width of 90 columns, a
    // split angle of 45 and an overlap of 5 give 90 / 45 * 5 = 10 columns on either side.
    const int x = static_cast<int>(std::lround((windows.front().lastColumn - windows.front().firstColumn) /
                                               param.phiSplitAngle * param.phiSplitAngleOverlap));
    for (Window& w : windows) {
        w.firstColumn = std::max(w.firstColumn - x, 0);
        // The search above can leave last at N + 1; the clamp brings it back to N, the last column
        // of the first half.
        w.lastColumn = std::min(w.lastColumn + x, N);
    }
    // The count is fixed before the loop because the loop itself appends. With N = 99, the window
    // 0 to 30 gets the partner 100 to 130, and partners follow in the same order after the first
    // half.
    const std::size_t count = windows.size();
    for (std::size_t i = 0; i < count; ++i)
        windows.push_back(Window{N + 1 + windows[i].firstColumn, N + 1 + windows[i].lastColumn});
    return windows;
}

// Files the window's points into cells keyed by their integer position relative to the world box's
// minimum. Pixels are stored as column and row, not as coordinates, so the visit methods fetch the
// point from the scan again.
ReflSmoother::Grid ReflSmoother::calculateGrid(const Window& window, const IMobileScanData* scan) const {
    Grid grid;
    grid.voxelSize = param.cellUnitSize > 0 ? param.cellUnitSize : 0.25;
    grid.origin = boundingBox.minimum;
    const Kv_1_1::SmartPtr<Ux::PtDataScan> data =
        requirePointData(*scan, L"Ux::Ambula::ReflSmoother::calculateGrid", FILE_NAME, __LINE__);
    const int R = data->getRowCount();
    const int target = param.targetPointsPerScanlineForAveraging;
    // Thins the rows for the statistics: 1000 rows and a target of 300 give a step of 3, so rows
    // 0, 3, 6 and so on are marked. A target of 0 or less, or one above the row count, marks each
    // row.
    const int step = target > 0 ? std::max(1, R / target) : 1;
    const double inverse = 1.0 / grid.voxelSize;
    // Remembers the cell of the previous point, since neighbours in a column often share one, and
    // so saves lookups. Cells are inserted only where list is set anew, so the pointer cannot go
    // stale.
    std::vector<VoxelPt>* list = nullptr;
    Kv_1_1::Vec3d<int> lastKey;
    for (int c = window.firstColumn; c <= window.lastColumn; ++c) {
        for (int r = 0; r < R; ++r) {
            const auto p = scan->getGlobalScanPt(r, c, *trajectory);
            if (p.position.x == 0.0f && p.position.y == 0.0f && p.position.z == 0.0f) continue;
            const Kv_1_1::Vec3d<double> world(p.position.x, p.position.y, p.position.z);
            // Outside the world box the key would leave the balancer's range: not filed.
            if (!boundingBox.contains(world)) continue;
            // With the origin at 10 and cells of 0.25, x = 10.6 gives floor(2.4) = 2. The box test
            // above keeps the keys from going negative, which unsignedKey relies on.
            const Kv_1_1::Vec3d<int> key(static_cast<int>(std::floor((world.x - grid.origin.x) * inverse)),
                                         static_cast<int>(std::floor((world.y - grid.origin.y) * inverse)),
                                         static_cast<int>(std::floor((world.z - grid.origin.z) * inverse)));
            if (list == nullptr || !(key == lastKey)) {
                list = &grid.voxels[key];
                lastKey = key;
            }
            // The point is filed whether or not its row is marked: statistics use the marked ones,
            // smoothing uses the full list.
            list->push_back(VoxelPt{c, r, r % step == 0});
        }
    }
    return grid;
}

// Gives a cell count above the largest key on the longest side. For a side of 10.1 and cells of
// 0.25, the quotient is 40.4: the top key is 40 and the dimension 40 + 1 = 41.
unsigned ReflSmoother::gridDimension() const {
    const Kv_1_1::Vec3d<double> d = boundingBox.maximum - boundingBox.minimum;
    const double E = std::max({d.x, d.y, d.z});
    // Must stay the same fallback as in calculateGrid, or keys and dimension would refer to cells
    // of different size.
    const double size = param.cellUnitSize > 0 ? param.cellUnitSize : 0.25;
    return static_cast<unsigned>(std::llround(E / size) + 1);
}

// ============================================================== the run

namespace {
// A key of 2 on an axis with cells of 0.25 spans 0.5 to 0.75 above the origin. The box is the
// frame in which the compact points of that cell are built.
Ux::BoundingBoxTemplate<double> voxelBox(const ReflSmoother::Grid& grid, const Kv_1_1::Vec3d<int>& k) {
    const double s = grid.voxelSize;
    const Kv_1_1::Vec3d<double>& o = grid.origin;
    return Ux::BoundingBoxTemplate<double>({o.x + k.x * s, o.y + k.y * s, o.z + k.z * s},
                                           {o.x + (k.x + 1) * s, o.y + (k.y + 1) * s, o.z + (k.z + 1) * s});
}
// Needs keys of 0 or more; a negative one would wrap to a huge value.
Kv_1_1::SVec3d<unsigned> unsignedKey(const Kv_1_1::Vec3d<int>& k) {
    return Kv_1_1::SVec3d<unsigned>(static_cast<unsigned>(k.x), static_cast<unsigned>(k.y), static_cast<unsigned>(k.z));
}
// Both bounds are inclusive, so windows 0 to 10 and 10 to 20 overlap in column 10.
bool overlap(const ReflSmoother::Window& a, const ReflSmoother::Window& b) {
    return a.firstColumn <= b.lastColumn && b.firstColumn <= a.lastColumn;
}
}  // namespace

// Hands the marked points of one cell to the balancer's visitor, which reads them without changing
// them. The pixel's own colour is used when valid, otherwise the grey that the scan's resolver
// gives for its reflectance.
int ReflSmoother::visitGridForStatisticsCalculation(const IMobileScanData* scan,
                                                    const Ux::BoundingBoxTemplate<double>& box,
                                                    Kv_1_1::GeneralVisitor<const Ux::CompactScanPt&>& visitor,
                                                    const std::vector<VoxelPt>& pixels) const {
    const Ux::ScanColorResolver& resolver = *checkedAt(colorResolvers, scan);
    for (const VoxelPt& px : pixels) {
        if (!px.forAveraging) continue;
        const auto p = scan->getGlobalScanPt(px.row, px.column, *trajectory);
        Kv_1_1::Color4d<unsigned char> colour;
        if (p.colorValid) {
            const int lo = std::min({p.red, p.green, p.blue}), hi = std::max({p.red, p.green, p.blue});
            // Leaves dark coloured points out of the statistics: the smallest and largest channel
            // must add up to at least 88. Channels 30, 40 and 47 give 77 * 8 = 616 and are
            // skipped, while a sum of 88 gives 704 and stays. Points coloured from reflectance do
            // not go through this test.
            if ((lo + hi) * 8 < 700) continue;
            colour = Kv_1_1::Color4d<unsigned char>(p.red, p.green, p.blue, 255);
        } else {
            Ux::ScanPt sp;
            sp.reflectance = p.reflectance;
            colour = resolver.resolveColor(sp);
        }
        visitor.visit(Ux::CompactScanPt(box, {p.position.x, p.position.y, p.position.z}, colour));
    }
    return 0;
}

// Unlike the statistics pass, this one takes all points of the cell, marked or not and dark or
// not, because each pixel needs a compensated value.
int ReflSmoother::visitGridForSmoothing(const IMobileScanData* scan, const Ux::BoundingBoxTemplate<double>& box,
                                        Kv_1_1::GeneralVisitor<Ux::CompactScanPt&>& visitor,
                                        std::vector<VoxelPt>& pixels, cv::Mat& image) {
    const Ux::ScanColorResolver& resolver = *checkedAt(colorResolvers, scan);
    for (const VoxelPt& px : pixels) {
        const auto p = scan->getGlobalScanPt(px.row, px.column, *trajectory);
        Kv_1_1::Color4d<unsigned char> colour;
        if (p.colorValid) {
            colour = Kv_1_1::Color4d<unsigned char>(p.red, p.green, p.blue, 255);
        } else {
            Ux::ScanPt sp;
            sp.reflectance = p.reflectance;
            colour = resolver.resolveColor(sp);
        }
        // The visitor receives the point by non-const reference and can change its colour, so the
        // red channel must be read after the visit.
        Ux::CompactScanPt cp(box, {p.position.x, p.position.y, p.position.z}, colour);
        visitor.visit(cp);
        const int v = cp.getColor4dub().r;
        if (px.row < 0 || px.row >= image.rows || px.column < 0 || px.column >= image.cols) continue;
        std::uint8_t& h = image.at<std::uint8_t>(px.row, px.column);
        // A pixel seen by two overlapping subscans gets the mean: 100 and then 140 give 120. A
        // third value of 60 gives 90, so later values weigh more. A balanced value of 0 is the
        // same as no value.
        h = static_cast<std::uint8_t>(h != 0 ? (h + v) / 2 : v);
    }
    return 0;
}

// Cells are handled in parallel, so the balancer has to accept concurrent calls for different
// cells of one subscan. The callback lets it pull the cell's points through its own visitor.
void ReflSmoother::insertGrid(const IMobileScanData* scan, const IndexedGrid& subscan) {
    const unsigned D = gridDimension();
    if (subscan.grid.voxels.empty()) return;
    Ux::Ambula::parallelForEach(subscan.grid.voxels.begin(), subscan.grid.voxels.end(), [&](const auto& entry) {
        const auto box = voxelBox(subscan.grid, entry.first);
        const int result = colorBalancer->computeScanSourceColorStatistics(
            unsignedKey(entry.first), D, param.cellUnitSize, subscan.index,
            [&](Kv_1_1::GeneralVisitor<const Ux::CompactScanPt&>& visitor) {
                return visitGridForStatisticsCalculation(scan, box, visitor, entry.second);
            });
        // A failure is logged and then thrown out of the parallel body, which ends the run.
        if (result == Ux::ColorBalancer::RESULT_FAILED) {
            Ux::Models::instance()->appendLogMsgExt(L"Compact ScanPt Visit successfully completed .\n", 5,
                                                    L"ReflSmoother", 400, Kv_1_1::String());
            fail(L"Error visiting voxel.", L"Ux::Ambula::ReflSmoother::insertGrid::<lambda_1>::operator ()", 401);
        }
    });
}

// Key, dimension and subscan index must match those given to insertGrid, since they are how the
// balancer is told which statistics belong to these points. Cells run one after another, so a
// single subscan does not update one pixel from two threads.
int ReflSmoother::performColorBalancing(const IMobileScanData* scan, IndexedGrid& subscan, cv::Mat& image) {
    const unsigned D = gridDimension();
    for (auto& entry : subscan.grid.voxels) {
        const auto box = voxelBox(subscan.grid, entry.first);
        colorBalancer->performColorBalancing(unsignedKey(entry.first), D, subscan.index, param.gaussianMean,
                                             param.gaussianStdDev, [&](Ux::CompactScanPtVisitor& visitor) {
                                                 return visitGridForSmoothing(scan, box, visitor, entry.second, image);
                                             });
    }
    return 0;
}

// Progress adds up to 100: 10 for the windows, 30 for the grids, 30 for the statistics, 10 for the
// targets and 20 for the balancing. Cancellation surfaces as a CancelException, and no images are
// returned then.
std::map<const IMobileScanData*, cv::Mat> ReflSmoother::run(std::shared_ptr<IProgress> progress,
                                                            std::shared_ptr<Ux::ICancelInfo> cancel) {
    const double M = static_cast<double>(scans.size());
    // 1. Subscans, numbered over all scans.
    int running = 0;
    for (const IMobileScanData* scan : scans) {
        const ScanAccessHandle access = scan->acquireAccess();
        const std::vector<Window> windows = setupSubscans(scan);
        checkCancelAt(cancel, RUN, 273);
        add(progress, 10.0 / M);
        std::vector<IndexedGrid>& grids = indexedGrids[scan];
        // Drops the windows of an earlier run, which would otherwise be processed again.
        grids.clear();
        for (std::size_t k = 0; k < windows.size(); ++k) {
            IndexedGrid g;
            // Indices run on across scans, because one balancer serves them all: if the first scan
            // has 6 windows, it takes 0 to 5 and the next scan starts at 6.
            g.index = running + static_cast<int>(k);
            g.window = windows[k];
            grids.push_back(std::move(g));
        }
        running += static_cast<int>(windows.size());
    }
    // 2. Grids, in parallel.
    std::vector<std::pair<IndexedGrid*, const IMobileScanData*>> pairs;
    // Pointers into the vectors are fine here because no window is added or removed from now on.
    for (auto& [scan, grids] : indexedGrids)
        for (IndexedGrid& g : grids) pairs.emplace_back(&g, scan);
    Ux::Ambula::parallelForEach(pairs.begin(), pairs.end(),
                                [&](const std::pair<IndexedGrid*, const IMobileScanData*>& p) {
                                    const ScanAccessHandle access = p.second->acquireAccess();
                                    // A cancelled task leaves its grid empty; the check ahead of
                                    // insertGrid throws before such a grid could be used.
                                    if (cancelled(cancel)) return;
                                    p.first->grid = calculateGrid(p.first->window, p.second);
                                    add(progress, 30.0 / static_cast<double>(pairs.size()));
                                });
    if (progress) progress->setProgress(40.0);
    // 3. Source statistics.
    const double N = static_cast<double>(indexedGrids.size());
    // Subscans go one by one, with the parallel work inside insertGrid. This loop has to finish
    // for all scans before the targets are computed, as these draw on the complete statistics.
    for (auto& [scan, grids] : indexedGrids) {
        const ScanAccessHandle access = scan->acquireAccess();
        for (const IndexedGrid& g : grids) {
            checkCancelAt(cancel, RUN, 322);
            insertGrid(scan, g);
        }
        add(progress, 30.0 / N);
    }
    // 4. Targets.
    colorBalancer->calculateTargetColorStatistics();
    add(progress, 10.0);
    // 5. Balancing: even list positions, then odd ones.
    std::map<const IMobileScanData*, cv::Mat> result;
    for (const IMobileScanData* scan : scans) {
        const ScanAccessHandle access = scan->acquireAccess();
        const Kv_1_1::SmartPtr<Ux::PtDataScan> data = requirePointData(*scan, RUN, FILE_NAME, __LINE__);
        // Starts at 0, the mark for no value, which visitGridForSmoothing tests to tell a first
        // write from a further one.
        cv::Mat image = cv::Mat::zeros(data->getRowCount(), data->getColumnCount(), CV_8UC1);
        std::vector<IndexedGrid>& grids = indexedGrids[scan];
        for (std::size_t parity = 0; parity < 2; ++parity) {
            std::vector<IndexedGrid*> pass;
            // Windows next to each other in the list may share columns through their widened
            // margins. Taking every second one keeps such neighbours apart: of the windows 0 to 3,
            // one pass takes 0 and 2, the next 1 and 3.
            for (std::size_t i = parity; i < grids.size(); i += 2) pass.push_back(&grids[i]);
            // Subscans of one pass that overlap would update the same image pixels at once:
            // then the pass runs one subscan after another, in list order.
            bool overlapping = false;
            for (std::size_t i = 0; i < pass.size() && !overlapping; ++i)
                for (std::size_t j = i + 1; j < pass.size() && !overlapping; ++j)
                    overlapping = overlap(pass[i]->window, pass[j]->window);
            const auto balance = [&](std::size_t i) {
                // After a cancellation the remaining subscans are skipped; the check after both
                // passes throws before the incomplete image is stored.
                if (!cancelled(cancel)) performColorBalancing(scan, *pass[i], image);
            };
            if (overlapping) {
                for (std::size_t i = 0; i < pass.size(); ++i) balance(i);
            } else {
                Ux::Ambula::parallelFor(tbb::blocked_range<std::size_t>(0, pass.size(), 1),
                                        [&](const tbb::blocked_range<std::size_t>& r) {
                                            for (std::size_t i = r.begin(); i != r.end(); ++i) balance(i);
                                        });
            }
        }
        add(progress, 20.0 / M);
        checkCancelAt(cancel, RUN, 358);
        // Copying a cv::Mat shares the pixels. That is fine here because the next scan allocates
        // an image of its own.
        result[scan] = image;
    }
    if (progress) progress->setProgress(100.0);
    return result;
}

// ============================================================== images

std::vector<std::map<const IMobileScanData*, cv::Mat>> ReflSmoother::createCompensationImages(
    const std::vector<IMobileScanData*>& scans, const Trajectory& trajectory, std::shared_ptr<IProgress> progress,
    std::shared_ptr<Ux::ICancelInfo> cancel) {
    // Held until the function returns, so the scans stay accessible for the bounding box as well
    // as for the run.
    std::vector<ScanAccessHandle> accesses;
    for (IMobileScanData* scan : scans) accesses.push_back(scan->acquireAccess());
    // Takes the configured options and overrides the cell size alone. The result has one map of
    // images per entry in sets, at the same index.
    Param set;
    set.cellUnitSize = 1.5;
    const std::vector<Param> sets{set};
    std::vector<std::map<const IMobileScanData*, cv::Mat>> result(sets.size());
    const std::vector<const IMobileScanData*> constScans(scans.begin(), scans.end());
    const Ux::BoundingBoxTemplate<double> box = computeGlobalBoundingBox(constScans, trajectory);
    // An internal error is logged and noted, so that the remaining sets still get their turn, and
    // is reported once after the loop. A cancellation is swallowed in the loop and raised again by
    // the check at the end; if both occur, the error is thrown.
    bool failed = false;
    for (std::size_t i = 0; i < sets.size(); ++i) {
        const auto part = std::make_shared<PartialProgress>(progress, 1.0 / double(sets.size()));
        try {
            ReflSmoother smoother(constScans, trajectory, box, sets[i]);
            result[i] = smoother.run(part, cancel);
        } catch (const Ux::InternalErrorException& e) {
            Ux::Models::instance()->appendLogMsgExt(e.getDesc(), 5, L"ReflSmoother", 650, Kv_1_1::String());
            failed = true;
        } catch (const CancelException&) {
        }
    }
    if (failed) fail(L"Error in parallel execution.", CREATE, 658);
    checkCancelAt(cancel, CREATE, 660);
    return result;
}

void ReflSmoother::writeCompensationImages(const std::vector<IMobileScanData*>& scans, const Trajectory& trajectory,
                                           Kv_1_1::SmartPtr<const Kv_1_1::Directory> directory,
                                           std::shared_ptr<IProgress> progress,
                                           std::shared_ptr<Ux::ICancelInfo> cancel) {
    if (!directory) fail(L"Directory not available", L"Ux::Ambula::ReflSmoother::writeCompensationImages", 593);
    // Names are checked before the long computation and before the first folder is created, so a
    // bad name leaves nothing half written.
    for (const IMobileScanData* scan : scans)
        checkFolderName(scan, L"Ux::Ambula::ReflSmoother::writeCompensationImages");
    const auto images = createCompensationImages(scans, trajectory, std::move(progress), std::move(cancel));
    for (std::size_t i = 0; i < images.size(); ++i) {
        for (const auto& [scan, image] : images[i]) {
            // The layout is one folder per scan, named after it, with the index of the parameter
            // set as file name, such as 0.png. applyCompensation expects the same folder.
            const Kv_1_1::SmartPtr<const Kv_1_1::Directory> folder = directory->appendLevel(scan->getName());
            folder->create();
            Kv_1_1::String name;
            name << static_cast<unsigned long long>(i) << L".png";
            LargeImageSerialization::serializeImage(image, Kv_1_1::File::fromString(folder, name));
        }
    }
}

std::vector<std::uint16_t> ReflSmoother::inverseGreyTable(const Ux::ScanColorResolver& resolver) {
    std::vector<int> table(256, -1);
    // Several raw values can share a grey; as r ascends, the last write wins and the entry holds
    // the highest raw value with that grey. Entries still at -1 were not reached.
    for (int r = 0; r <= 2046; ++r) {
        Ux::ScanPt p;
        p.reflectance = static_cast<std::uint16_t>(r);
        table[resolver.resolveColor(p).r] = r;
    }
    // Grey values that no raw value reaches take the nearest filled entry, the one below first.
    std::vector<std::uint16_t> out(256, 0);
    // Reads table and writes out, so filled gaps do not serve as sources. If 10 holds 80, 13 holds
    // 110 and 11 and 12 are empty, 11 takes 80 and 12 takes 110. At equal distance the lower
    // neighbour wins.
    for (int g = 0; g < 256; ++g) {
        int v = table[static_cast<std::size_t>(g)];
        for (int d = 1; v < 0 && d < 256; ++d) {
            if (g - d >= 0 && table[static_cast<std::size_t>(g - d)] >= 0) v = table[static_cast<std::size_t>(g - d)];
            else if (g + d < 256 && table[static_cast<std::size_t>(g + d)] >= 0)
                v = table[static_cast<std::size_t>(g + d)];
        }
        out[static_cast<std::size_t>(g)] = static_cast<std::uint16_t>(std::max(0, v));
    }
    return out;
}

void ReflSmoother::applyCompensation(IMobileScanData* scan, Kv_1_1::SmartPtr<const Kv_1_1::Directory> directory) {
    checkFolderName(scan, L"Ux::Ambula::ReflSmoother::applyCompensation");
    // A missing directory gives a null folder, which the next test reports in the same way as a
    // folder that does not exist.
    const Kv_1_1::SmartPtr<const Kv_1_1::Directory> folder =
        directory ? directory->appendLevel(scan->getName()) : nullptr;
    if (!folder || !folder->exists()) {
        Kv_1_1::String message(L"Directory does not exist for scan: ");
        fail(message << scan->getName(), L"Ux::Ambula::ReflSmoother::applyCompensation", 239);
    }
    const std::vector<Kv_1_1::String> entries = folder->collectDirectories(L"*.png", false);
    // Sized in advance, so the parallel reads fill separate elements and keep the order of
    // entries, which the error message below depends on.
    std::vector<cv::Mat> images(entries.size());
    Ux::Ambula::parallelFor(
        tbb::blocked_range<std::size_t>(0, entries.size(), 1), [&](const tbb::blocked_range<std::size_t>& r) {
            for (std::size_t k = r.begin(); k != r.end(); ++k)
                images[k] = LargeImageSerialization::readImage(Kv_1_1::File::fromString(folder, entries[k]));
        });
    // Every image must fit the scan before any reflectance changes.
    const Kv_1_1::SmartPtr<Ux::PtDataScan> data =
        requirePointData(*scan, L"Ux::Ambula::ReflSmoother::applyCompensation", FILE_NAME, __LINE__);
    for (std::size_t k = 0; k < images.size(); ++k) {
        if (images[k].rows != data->getRowCount() || images[k].cols != data->getColumnCount() ||
            images[k].type() != CV_8UC1) {
            Kv_1_1::String message(L"The compensation image does not fit the scan: ");
            message << Kv_1_1::File::fromString(folder, entries[k])->getPath();
            fail(message, L"Ux::Ambula::ReflSmoother::applyCompensation", __LINE__);
        }
    }
    // Taken only after the checks, and held while the overload below writes. That overload
    // acquires none itself.
    const ScanAccessHandle access = scan->acquireWriteAccess();
    applyCompensation(scan, images);
}

// Replaces the reflectance of a pixel by the mean of its non-zero grey values, translated back to
// the raw scale. The images must be CV_8UC1 and of the scan's size, as they are read by row and
// column without a further check.
void ReflSmoother::applyCompensation(IMobileScanData* scan, const std::vector<cv::Mat>& images) {
    const Kv_1_1::SmartPtr<Ux::PtDataScan> data =
        requirePointData(*scan, L"Ux::Ambula::ReflSmoother::applyCompensation", FILE_NAME, __LINE__);
    const Ux::ScanColorResolver resolver(data);
    const std::vector<std::uint16_t> T = inverseGreyTable(resolver);
    const int R = data->getRowCount();
    const int C = data->getColumnCount();
    if (C <= 0 || images.empty()) return;
    // Work is divided by column, so two threads do not set the same pixel.
    Ux::Ambula::parallelFor(0, C, [&](int column) {
        for (int r = 0; r < R; ++r) {
            double sum = 0.0;
            int n = 0;
            for (const cv::Mat& image : images) {
                const int v = image.at<std::uint8_t>(r, column);
                if (v != 0) {
                    sum += v;
                    ++n;
                }
            }
            // No image has a value here, so the pixel keeps its reflectance.
            if (n == 0) continue;
            const double m = sum / n;
            const int i = static_cast<int>(std::floor(m));
            const double lo = T[static_cast<std::size_t>(i)];
            // Interpolates between neighbouring table entries. Greys 100 and 101 give m = 100.5
            // and i = 100; with table values 800 and 812 the result is 806. At m = 255 the upper
            // index is held at 255, so lo and hi are the same entry.
            const double hi = T[static_cast<std::size_t>(std::min(i + 1, 255))];
            const long v = std::min(std::lround(lo + (hi - lo) * (m - i)), 2047L);
            scan->setReflectance(r, column, static_cast<std::uint16_t>(v));
        }
    });
}

}  // namespace Ux::Ambula
