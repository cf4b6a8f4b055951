/*
 * Builds the JSON options for a 3D mapping run and drives that run, turning scans plus an existing
 * 2D trajectory into 3D trajectory nodes. The options start from the mapper's own "3D" document,
 * overlaid with a fixed table and then with values derived from the first moving scan. During a
 * run a producer thread cuts the scans into packages and queues them, while a consumer thread
 * feeds them to the mapper's trajectory builder. Both share one RunState, with a mutex around the
 * queue and an atomic flag for failure. Once both have ended, the trajectory is finished,
 * optimized, optionally serialized and read back as nodes.
 */
#include "ambula/trajectory/TrajectoryCalculator3D.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "ambula/foundation/CheckedLookup.h"
#include "ambula/foundation/Exceptions.h"
#include "ambula/foundation/InternalError.h"
#include "ambula/foundation/StatisticVal.h"
#include "ambula/trajectory/ROSDataConverter.h"
#include "ambula/trajectory/TrajectoryCalculator2D.h"
#include "data/AmbulaOptions.h"
#include "data/AmbulaOptionsJsonMerger.h"
#include "data/TimeConversion.h"
#include "kv/Directory.h"
#include "mapping/Mapper.h"
#include "ux/Models.h"

namespace Ux::Ambula {

namespace {

using Path = std::vector<std::string>;
using nlohmann::json;

// Sets both the width of the packages the producer cuts and the packages per turn in the options:
// 2 * pi / 0.1745 rounds to 36. Changing it therefore shifts numRangeData and optimizeEveryNNodes
// as well.
const double kPackageAngle = 0.17453292519943295;  // 10 degrees, the 3D run's package turn

// Works on a copy of the prefix, so the shared path constants stay unchanged and can be extended
// repeatedly.
Path join(const Path& prefix, std::initializer_list<std::string> rest) {
    Path path = prefix;
    path.insert(path.end(), rest);
    return path;
}

// These constants are built at start-up in the order written, and later ones extend earlier ones:
// C and O need P, HIGH and LOW need S, and the two inserter paths need HIGH. Moving one above its
// prefix would extend a vector that is not constructed yet.
const Path S = {"TrajectoryBuilder", "slowRotationTrajectoryBuilder3dOptions"};
const Path P = {"Mapping", "poseGraphOptions"};
const Path C = join(P, {"constraintBuilderOptions"});
const Path O = join(P, {"optimizationProblemOptions"});
const Path HIGH = join(S, {"submapsOptions", "rangeDataInserterOptionsHighResolution"});
const Path LOW = join(S, {"submapsOptions", "rangeDataInserterOptionsLowResolution"});
const Path INSERTER_A = join(HIGH, {"tsdfRangeDataInserter"});
const Path INSERTER_B = join(HIGH, {"tsdfMultiDirRangeDataInserterOptions", "tsdfRangeDataInserterOptions3d"});

// One override: the key path from the document root down to a value, and the JSON value to store
// there.
struct Fixed {
    Path path;
    json value;
};

// Every fixed value of the document, each path once.
std::vector<Fixed> fixedValues() {
    // The literal's C++ type becomes the JSON number type: 10.0 is dumped as 10.0 but 10 as 10,
    // and 2u is held as unsigned. Keep the decimal point when editing a floating-point entry, or
    // the mapper receives an integer in its place.
    std::vector<Fixed> v = {
        {join(S, {"useRangeDataMatcher"}), false},
        {join(S, {"rangeFinderCorrespondencesTimeDistance"}), 0.001},
        {join(S, {"rangeDataMatchingIterations"}), 2u},
        {join(S, {"rangeDataMatchingIterationsAbortTranslation"}), 0.005},
        {join(S, {"imuGravityTimeConstant"}), 1.0},
        {join(S, {"sizeOfLastPosesHistory"}), 10},
        {join(S, {"minRange"}), 0.7},
        {join(S, {"maxRange"}), 50.0},
        {join(S, {"motionFilterDisabled"}), true},
        {join(S, {"weightInsertionsByMatchingOverlap"}), true},
        {join(S, {"trackingLossThreshold"}), 0.005},
        {join(S, {"trackingLossThresholdDistributionWidth"}), 10.0},
        {join(S, {"extrapolateNodesFromImuData"}), false},
        {join(S, {"trackingLossDeltaZ"}), 0.4},
        {join(S, {"absolutePose2dMatchingOptions", "rotation2dWeight"}), 10.0},
        {join(S, {"absolutePose2dMatchingOptions", "translation2dWeight"}), 10.0},
        {join(S, {"pose3dMatchingOptions", "translationWeight"}), 0.005},
        {join(S, {"pose3dMatchingOptions", "rotationWeight"}), 10.0},
        {join(S, {"ceresScanMatcherOptions", "terminationTranslationChange"}), 0.0005},
        {join(S, {"ceresScanMatcherOptions", "terminationRotationalChange"}), 8.726646259971648e-05},
        {join(S, {"ceresScanMatcherOptions", "ceresSolverOptions", "maxNumIterations"}), 100},
        {join(S, {"ceresScanMatcherOptions", "ceresSolverOptions", "numThreads"}), 2},
        {join(S, {"tsdf3dMatchingOptions", "checkNormalOfSurface"}), false},
        {join(S, {"tsdf3dMatchingOptions", "targetPointCloudSize"}), 10000},
        {join(S, {"tsdf3dMatchingOptions", "minNumPointsInKnownSpace"}), 100},
        {join(S, {"tsdf3dMatchingOptions", "unknownPointsToKnownPointsRatioForFailure"}), 0.25},
        {join(S, {"tsdf3dMatchingOptions", "numResidualBlocks"}), 1},
        {join(S, {"tsdf3dMatchingOptions", "matchingOptions", "occupiedSpaceWeight"}), 10.0},
        {join(S, {"tsdf3dMatchingOptions", "tsdfFilterOptions", "kernelSizeForBorderPoints"}), 2},
        {join(S, {"tsdf3dMatchingOptions", "tsdfFilterOptions", "maxAllowedNormalLengthDeviation"}), 0},
        {join(S, {"tsdf3dMatchingOptions", "tsdfFilterOptions", "maxAllowedNormalAngleDeviation"}), 0},
        {join(S, {"tsdf3dMatchingOptions", "tsdfFilterOptions", "varianceBasedFilterThreshold"}), 0.005},
        {join(S, {"planeTsdf3dMatchingOptions", "pointsToPlaneWeight"}), 100.0},
        {join(S, {"imuIntegrationPredictorOptions", "uncertaintyAngularVelocitySensors"}), 0.1},
        {join(S, {"scan2dToTsdf3dMatchingOptions", "normalEstimationOptions2d", "numNormalSamples"}), 2},
        {join(S, {"scan2dToTsdf3dMatchingOptions", "normalEstimationOptions2d", "sampleRadius"}), 0.5},
        {join(S, {"scan2dToTsdf3dMatchingOptions", "tsdfFilterOptions", "maxAllowedNormalAngleDeviation"}),
         0.7853981633974483},
        {join(S, {"scan2dToTsdf3dMatchingOptions", "tsdfFilterOptions", "maxAllowedNormalLengthDeviation"}), 0.3},
        {join(S, {"scan2dToTsdf3dMatchingOptions", "tsdfFilterOptions", "varianceBasedFilterThreshold"}), 0.005},
        {join(S, {"scan2dToTsdf3dMatchingOptions", "tsdfFilterOptions", "kernelSizeForBorderPoints"}), 2},
        {join(S, {"scan2dToTsdf3dMatchingOptions", "matchingOptions", "occupiedSpaceWeight"}), 10.0},
        {join(S, {"submapsOptions", "highResolutionMaxRange"}), 50.0},
        {join(S, {"submapsOptions", "lowResolutionDisabled"}), true},
        {join(S, {"submapsOptions", "pointsResolution"}), 0.1},
        {join(HIGH, {"rangeDataInserterType"}), "TSDF_MULTIDIR_INSERTER_3D"},
        {join(LOW, {"rangeDataInserterType"}), "TSDF_MULTIDIR_INSERTER_3D"},
        {join(HIGH, {"tsdfMultiDirRangeDataInserterOptions", "normalAngularDistance"}), 0.7853981633974483},
        {join(HIGH, {"tsdfMultiDirRangeDataInserterOptions", "predefinedNormals"}),
         json::array({{{"x", 0.0}, {"y", 0.0}, {"z", 1.0}}, {{"x", 0.0}, {"y", 0.0}, {"z", -1.0}}})},
        {join(S, {"floorPlaneOptions", "useFloorPlane"}), true},
        {join(S, {"floorPlaneOptions", "pointNormalAcceptanceAngle"}), 0.5235987755982988},
        {join(S, {"floorPlaneOptions", "minNumPoints"}), 20},
        {join(S, {"floorPlaneOptions", "planePtsMedianFilterWidth"}), 0.3},
        {join(S, {"floorPlaneOptions", "rmsFailureThreshold"}), 0.03},
        {join(S, {"floorPlaneOptions", "axisMinimumLength"}), 3.0},
        {join(S, {"floorPlaneOptions", "voxelFilterResolution"}), 0.05},
        {join(S, {"floorPlaneOptions", "maximumDistanceInOptimization"}), 0.005},
        {join(S, {"floorPlaneOptions", "floorPlaneToFloorPlaneAcceptanceAngle"}), 0.17453292519943295},
        {join(S, {"floorPlaneOptions", "floorPlaneToFloorPlaneAcceptanceDistance"}), 0.04},
        {join(S, {"floorPlaneOptions", "ransacIterations"}), 50},
        {join(S, {"floorPlaneOptions", "ransacAcceptanceDistance"}), 0.003},
        {join(S, {"floorPlaneOptions", "minimumSpatialOverlap"}), 0.4},
        {join(P, {"calculateIntraSubmapConstraintsUpTo"}), 2},
        {join(P, {"findConstraintsToUnfinishedSubmapsAtTrajectoryEnd"}), true},
        {join(P, {"intermediatePoseGraph2dConstant"}), true},
        {join(P, {"createSubmapToSubmapConstraints"}), true},
        {join(P, {"doNotCreateNodeToSubmapConstraintsByMatching"}), true},
        {join(P, {"useSubmapToSubmapConstraintsInFinalOptimization"}), false},
        {join(P, {"createChunkToSubmapConstraints"}), true},
        {join(P, {"chunkSize"}), 7},
        {join(O, {"absolutePose2dRotationWeight"}), 0},
        {join(O, {"absolutePose2dTranslationWeight"}), 0},
        {join(O, {"noMovementTranslationWeight"}), 1.0e9},
        {join(O, {"noMovementRotationWeight"}), 1.0e9},
        {join(O, {"enforceLoopClosures"}), true},
        {join(O, {"lossFunctionType"}), 0},
        {join(O, {"rotationWeight"}), 10.0},
        {join(O, {"accelerationWeight"}), 200.0},
        {join(O, {"useOnlineImuExtrinsicsIn3d"}), true},
        {join(O, {"loopForcer3dOptions", "expectedZTranslationErrorRatio"}), 0.8},
        {join(O, {"loopForcer3dOptions", "minimumAmountOfSimilarConstraints"}), 6},
        {join(O, {"loopForcer3dOptions", "acceptedPerNodeCostIncreaseForSuccesfulLoopClosure"}), 2.0},
        {join(C, {"doNotCreateConstraintsFromUnreliableScanMatches"}), true},
        {join(C, {"minOverlapCeresScanMatcher"}), 0.3},
        {join(C, {"weightConstraintsByMatchingOverlap"}), true},
        {join(C, {"weightConstraintMedianAbsoluteSignedDistance"}), 0.1},
        {join(C, {"repeatScanMatchingAdditionalKnownPointsThreshold"}), 0.1},
        {join(C, {"samplingRatio"}), 1},
        {join(C, {"minScore"}), 0.5},
        {join(C, {"maxOptimizedConstraintTranslationHorizontalDistance"}), 3.0},
        {join(C, {"maxOptimizedConstraintTranslationVerticalDistance"}), 10.0},
        {join(C, {"maxOptimizedConstraintRotationalDistance"}), 0.17453292519943295},
        {join(C, {"submapToSubmapMinimumFloorPlaneOverlap"}), 0.2},
        {join(C, {"submapToSubmapMinimumTopViewBasedMatcherQuality"}), 0.2},
        {join(C, {"submapToSubmapMinimumPointCloudOverlap"}), 0.15},
        {join(C, {"chunkToSubmapMinimumNumberOfPoints"}), 3000},
        {join(C, {"chunkToSubmapMinimumNumberOfPointsPerNode"}), 200},
        {join(C, {"chunkToSubmapMaximumOptimizedConstraintTranslationalDistance"}), 0.3},
        {join(C, {"chunkToSubmapMaximumOptimizedConstraintRotationalDistance"}), 0.05235987755982989},
        {join(C, {"fastCorrelativeScanMatcherOptions3d", "optimizeSubsetOnly"}), true},
        {join(C, {"fastCorrelativeScanMatcherOptions3d", "targetPointCloudSize"}), 5000},
        {join(C, {"fastCorrelativeScanMatcherOptions3d", "linearZSearchWindow"}), 10.0},
        {join(C, {"fastCorrelativeScanMatcherOptions3d", "linearXySearchWindow"}), 2.0},
        {join(C, {"fastCorrelativeScanMatcherOptions3d", "branchAndBoundDepth"}), 10},
        {join(C, {"fastCorrelativeScanMatcherOptions3d", "angularSearchWindow"}), 0.17453292519943295},
        {join(C, {"absolutePose2dMatchingOptions", "rotation2dWeight"}), 0.001},
        {join(C, {"absolutePose2dMatchingOptions", "translation2dWeight"}), 0.001},
        {join(C, {"pose3dMatchingOptions", "rotationWeight"}), 0.0001},
        {join(C, {"pose3dMatchingOptions", "translationWeight"}), 0.0001},
        {join(C, {"ceresScanMatcherOptions3d", "terminationTranslationChange"}), 0.0005},
        {join(C, {"ceresScanMatcherOptions3d", "terminationRotationalChange"}), 8.726646259971648e-05},
        {join(C, {"ceresScanMatcherOptions3d", "ceresSolverOptions", "maxNumIterations"}), 100},
        {join(C, {"ceresScanMatcherOptions3d", "ceresSolverOptions", "numThreads"}), 1},
        {join(C, {"tsdf3dMatchingOptions", "targetPointCloudSize"}), 4000},
        {join(C, {"tsdf3dMatchingOptions", "minNumPointsInKnownSpace"}), 2000},
        {join(C, {"tsdf3dMatchingOptions", "checkNormalOfSurface"}), true},
        {join(C, {"tsdf3dMatchingOptions", "numResidualBlocks"}), 1},
        {join(C, {"tsdf3dMatchingOptions", "unknownPointsToKnownPointsRatioForFailure"}), 0.03},
        {join(C, {"tsdf3dMatchingOptions", "matchingOptions", "occupiedSpaceWeight"}), 10.0},
        {join(C, {"tsdf3dMatchingOptions", "tsdfFilterOptions", "maxAllowedNormalLengthDeviation"}), 0.3},
        {join(C, {"tsdf3dMatchingOptions", "tsdfFilterOptions", "maxAllowedNormalAngleDeviation"}), 0.7853981633974483},
        {join(C, {"tsdf3dMatchingOptions", "tsdfFilterOptions", "kernelSizeForBorderPoints"}), 2},
        {join(C, {"topViewBasedMatchingOptions", "pointHomogenizationDistance"}), 0.1},
    };
    // The same inserter settings exist at two places under HIGH, once directly and once nested in
    // the multi-direction inserter. Both get identical values, here and again for the derived
    // distances in getOptions3D, so a new inserter setting belongs inside such a loop.
    for (const Path& inserter : {INSERTER_A, INSERTER_B}) {
        v.push_back({join(inserter, {"maximumWeight"}), 100.0});
        v.push_back({join(inserter, {"updateWeightAngleScanNormalToRayKernelBandwith"}), 0});
        v.push_back({join(inserter, {"multithreadedInsert"}), true});
        v.push_back({join(inserter, {"log2NumThreadsInsert"}), 1});
    }
    return v;
}

const char* const kSubfolders[] = {"local", "trackingLoss", "constraint", "imu", "fastMatcher"};

}  // namespace

// Leaves two hardware threads free but returns at least 1. With 8 hardware threads the result is
// 6, and with 2 it is max(1, 0) = 1. hardware_concurrency() may return 0 when the count is
// unknown; the cast to int comes before the subtraction, so that gives -2 and then 1 instead of
// wrapping to a huge unsigned number.
int backgroundThreadCount(unsigned hardwareThreads) { return std::max(1, static_cast<int>(hardwareThreads) - 2); }

// Measures the speed between each pair of neighbouring columns as angle step over start-time step,
// and returns the 0.9 quantile of those speeds. A high quantile is less affected by a few extreme
// pairs than the maximum would be. For example, columns 0.01 apart in angle that start 0.002 s
// apart contribute a speed of 5 per second.
double getColumnAngularSpeedQuantile(const IMobileScanData* scan) {
    Ux::StatisticValLimitsSet<double> speeds(0.0, 0.0, 0.0, 0.0, 0.0);
    const int columns = scan->getColumnCount();
    // The bound is written as i + 1 < columns because each step reads column i + 1. A scan with no
    // column or a single one adds no speed at all.
    for (int i = 0; i + 1 < columns; ++i) {
        // The absolute value makes the result independent of the direction in which the scanner
        // turns.
        const double d = std::abs(scan->getColumnAngle(i + 1) - scan->getColumnAngle(i));
        const double t =
            TimeConversion::convertToSeconds(scan->getColumnStartTime(i + 1) - scan->getColumnStartTime(i));
        // Columns with equal start times have no speed.
        if (t == 0.0) continue;
        speeds.add(d * (1.0 / t));
    }
    speeds.calculate();
    return speeds.getQuantile(0.9);
}

// Prepares the debug folder with its fixed subfolders and returns its path as UTF-8, or an empty
// string when the configured name has fewer than two characters. In that case nothing is created
// on disk.
std::string createPoseGraphDebugFolders(const Kv_1_1::String& folder) {
    if (folder.length() < 2) return {};
    const Kv_1_1::SmartPtr<Kv_1_1::Directory> directory = Kv_1_1::Directory::fromString(folder);
    directory->create();
    for (const char* name : kSubfolders) {
        const Kv_1_1::SmartPtr<Kv_1_1::Directory> sub = directory->appendLevel(Kv_1_1::String(name));
        if (!sub->exists()) {
            // The mark is set only when creation succeeded, so a subfolder that was already there
            // is not marked by this call.
            if (sub->create()) sub->markOwned();
        } else {
            // Only a folder this library made is emptied.
            sub->removeContents(true);
        }
    }
    return directory->getPath().toUtf8();
}

// Produces the complete options document as compact JSON text. The order of the layers matters:
// mapper defaults first, then the fixed table, then values derived from the scan and the host
// options, and last the weights, which read entries already merged. Throws when there is no
// mapping service, no moving scan or an unexpected mapper name.
std::string getOptions3D(const std::vector<const IMobileScanData*>& scans) {
    if (!mapping::isServiceAvailable()) AMBULA_THROW("No mapping service available.");
    // Null entries and stationary scans are skipped, so the returned pointer is non-null; without
    // a moving scan this throws. A stationary scan would give no useful rotation speed for the
    // resolution computed below.
    const auto firstMobileScan = [&scans]() -> const IMobileScanData* {
        for (const IMobileScanData* scan : scans)
            if (scan != nullptr && !scan->isStationary()) return scan;
        AMBULA_THROW("No mobile scan avaialble.");
    };
    const IMobileScanData* mobile = firstMobileScan();
    const double q = getColumnAngularSpeedQuantile(mobile);
    const int packagesPerTurn = static_cast<int>(std::round(2.0 * M_PI / kPackageAngle));

    const std::string mapperName = mapping::Mapper::getMapperName().get();
    const Kv_1_1::String folder =
        AmbulaOptions::getOption<Kv_1_1::String>(Kv_1_1::String("PoseGraphOutputFolder"), Kv_1_1::String(""));
    const bool debug = !folder.isEmpty();
    // Any other mapper name ends the call here, before an option is merged or a debug folder is
    // created.
    if (mapperName != "Cartographer-Master") AMBULA_THROW(Kv_1_1::String("Unknown mapper: ") << mapperName);
    const int threads = backgroundThreadCount(std::thread::hardware_concurrency());

    AmbulaOptionsJsonMerger merger(Kv_1_1::String("D3"), json::parse(mapping::Mapper::getOptions("3D")));
    // The fixed table goes in before the derived values, so wherever both set the same path, the
    // later assignment would win.
    for (const Fixed& f : fixedValues()) merger[f.path] = f.value;

    // The rotation rate of the first moving scan, read under the host's guard.
    const auto getScannerRotationSpeed = [&scans]() {
        const IMobileScanData* scan = nullptr;
        for (const IMobileScanData* s : scans)
            if (s != nullptr && !s->isStationary()) {
                scan = s;
                break;
            }
        if (scan == nullptr) AMBULA_THROW("No mobile scan avaialble.");
        Ux::AllocMain guard(true, Ux::Models::instance()->context(-1));
        const double rpm = scan->getRotationSpeed();
        guard.release();
        // The two factors are 2 * pi and 1/60, which turn revolutions per minute into radians per
        // second: 60 becomes about 6.283.
        return rpm * 6.283185307179586 * 0.016666666666666666;
    };
    const double omega = getScannerRotationSpeed();
    // Both inputs come from the same scan, since q and omega each use the first non-null scan that
    // is not stationary. h grows with the measured column speed and shrinks as the nominal
    // rotation speed rises.
    const double h = (62.83185307179586 / omega) * q;
    merger[join(S, {"submapsOptions", "highResolution"})] = h;
    // This and the inserter distances below are fixed multiples of h, so the grid and its kernels
    // scale together. With h = 0.06 the voxel filter gets 0.02, the truncation distance 0.24 and
    // the two kernel widths 0.18 and 0.03.
    merger[join(S, {"voxelFilterResolution"})] = h * 0.3333333333333333;
    for (const Path& inserter : {INSERTER_A, INSERTER_B}) {
        merger[join(inserter, {"truncationDistance"})] = h * 4.0;
        merger[join(inserter, {"updateWeightDistanceCellToHitKernelBandwith"})] = h * 3.0;
        merger[join(inserter, {"updateWeightParallelDistanceCellToHitKernelBandwith"})] = h * 0.5;
    }
    // Three quarters of a turn per submap setting: with 36 packages per turn this is round(0.75 *
    // 36) = 27, while optimizeEveryNNodes just below gets the full 36.
    merger[join(S, {"submapsOptions", "numRangeData"})] = static_cast<int>(std::round(0.75 * packagesPerTurn));
    merger[join(P, {"optimizeEveryNNodes"})] = packagesPerTurn;
    merger[{"Mapping", "numBackgroundThreads"}] = static_cast<unsigned>(threads);
    // The detailed cost output depends on whether a debug folder is configured, for the scan
    // matcher of the trajectory builder and for that of the constraint builder alike.
    merger[join(S, {"ceresScanMatcherOptions", "calculateCostsInDetails"})] = debug;
    merger[join(C, {"ceresScanMatcherOptions3d", "calculateCostsInDetails"})] = debug;
    // The folder set-up runs once per entry, three times in total, and gives the same path each
    // time. From the second pass on the subfolders exist already, so they take the branch that
    // removes contents. Nothing may be written into them before this loop has ended.
    for (const Path& p : {join(S, {"debugOutputPath"}), join(P, {"debugOutputPath"}), join(C, {"debugOutputPath"})})
        merger[p] = createPoseGraphDebugFolders(
            AmbulaOptions::getOption<Kv_1_1::String>(Kv_1_1::String("PoseGraphOutputFolder"), Kv_1_1::String("")));
    // This entry takes the folder text as configured, whereas the three paths above take the path
    // returned by the directory object.
    if (AmbulaOptions::getOption<bool>(Kv_1_1::String("DebugFastCorrelativeMatcher"), false))
        merger[join(C, {"fastCorrelativeScanMatcherOptions3d", "debugOutputFolder"})] = folder.toUtf8();

    // 1. The intra-submap weights take the matcher weights before these change.
    merger[join(C, {"intraSubmapTranslationWeight"})] = merger[join(P, {"matcherTranslationWeight"})];
    merger[join(C, {"intraSubmapRotationWeight"})] = merger[join(P, {"matcherRotationWeight"})];
    // 2. Loop-closure rotation weight and Huber scale.
    const double T = AmbulaOptions::getOption<double>(Kv_1_1::String("LoopClosureTranslationOutlierThreshold"), 0.02);
    const double D = AmbulaOptions::getOption<double>(Kv_1_1::String("LoopClosureAssumedAverageDistance"), 10.0);
    // W is read from the merged document, so it is the mapper's default unless an earlier step
    // replaced it. The rotation weight and every Huber scale below are proportional to it.
    const double W = merger[join(C, {"loopClosureTranslationWeight"})].asDouble();
    // asin(T / D) is the angle at which a point at distance D is displaced by T, so dividing by T
    // expresses the rotation weight relative to the translation weight. With the defaults T = 0.02
    // and D = 10, asin(0.002) / 0.02 is about 0.1, which gives a rotation weight of about 0.1 * W.
    // T must be non-zero, and its size must not exceed that of D for asin to be defined.
    merger[join(C, {"loopClosureRotationWeight"})] = std::asin(T / D) / T * W;
    // Ten times the translation threshold, weighted like the residuals: with T = 0.02 this is 0.2
    // * W.
    merger[join(O, {"huberScale"})] = T * 10.0 * W;
    // 3.-5. The copies, in this order.
    merger[join(O, {"huberScaleIntraSubmap"})] = merger[join(O, {"huberScale"})];
    // From here on the matcher weights equal the loop-closure weights. The rotation copy on the
    // next line relies on loopClosureRotationWeight having been computed already.
    merger[join(P, {"matcherTranslationWeight"})] = merger[join(C, {"loopClosureTranslationWeight"})];
    merger[join(P, {"matcherRotationWeight"})] = merger[join(C, {"loopClosureRotationWeight"})];
    merger[join(C, {"submapLoopClosureTranslationWeight"})] = merger[join(C, {"loopClosureTranslationWeight"})];
    merger[join(C, {"submapLoopClosureRotationWeight"})] = merger[join(C, {"loopClosureRotationWeight"})];
    merger[join(O, {"huberScaleSubmapToSubmap"})] = merger[join(O, {"huberScale"})];
    // Chunk constraints get twice the loop-closure weights: 2 * W for translation and, with the
    // default thresholds, about 0.2 * W for rotation.
    merger[join(C, {"chunkToSubmapWeightTranslation"})] =
        2.0 * merger[join(C, {"loopClosureTranslationWeight"})].asDouble();
    merger[join(C, {"chunkToSubmapWeightRotation"})] = 2.0 * merger[join(C, {"loopClosureRotationWeight"})].asDouble();

    // Writes a copy of the finished document for inspection, after the last assignment so that it
    // matches what is returned. A missing folder or a file that cannot be opened is passed over
    // silently, and the options are still returned.
    if (debug) {
        const Kv_1_1::String again =
            AmbulaOptions::getOption<Kv_1_1::String>(Kv_1_1::String("PoseGraphOutputFolder"), Kv_1_1::String(""));
        const Kv_1_1::SmartPtr<Kv_1_1::Directory> directory = Kv_1_1::Directory::fromString(again);
        if (directory && directory->exists()) {
            std::ofstream out(std::filesystem::path(again.wstr()) / "Options3D.json", std::ios::out | std::ios::trunc);
            if (out.good()) out << merger.get();
        }
    }
    // Indent -1 gives a single line without extra spaces, and non-ASCII characters are kept as
    // they are. The strict handler throws if a string, such as a debug path, is not valid UTF-8.
    return merger.get().dump(-1, ' ', false, json::error_handler_t::strict);
}

// Computes the whole document through getOptions3D, including its folder side effects and
// exceptions, and then keeps one branch of it.
std::string getTrajectoryBuilderOptions3D(const std::vector<const IMobileScanData*>& scans) {
    const json document = json::parse(getOptions3D(scans));
    // The contains() test is needed because operator[] on a const json must not be called with a
    // missing key. If the branch is absent, the result is the text null.
    const json builder = document.contains("TrajectoryBuilder") ? document["TrajectoryBuilder"] : json();
    return builder.dump(-1, ' ', false, json::error_handler_t::strict);
}

// Opens a temporary mapper on a saved state and asks it for the restart segments of one
// trajectory. The stream is read from its current position, so a caller that wants to use it again
// has to rewind it first.
std::vector<mapping::TimeWindow> getTrajectorySegments(std::istream& state, int trajectoryId) {
    try {
        if (!mapping::isServiceAvailable()) AMBULA_THROW("No mapping service available.");
        std::string options = mapping::Mapper::getOptions("3D");
        const auto mapper = std::make_unique<mapping::Mapper>(std::move(options), &state);
        return mapper->getTrajectoryRestartSegments(trajectoryId);
    } catch (const std::exception&) {
        AMBULA_THROW_AS("Ux::Ambula::getTrajectorySegments", "Mapper-error");
    }
}

}  // namespace Ux::Ambula

// ---------------------------------------------------------------------------------------
// The 3D run: producer and consumer.

namespace Ux::Ambula {

namespace {

// The producer tests the queue limit before it builds a batch, not for each package. With 9
// packages waiting it may still add 10, so the queue can reach 19 entries.
const std::size_t kBatch = 10;
const std::size_t kQueueLimit = 10;
// Both threads sleep this long on every pass. The consumer takes one package per pass, so at most
// about 100 packages per second are fed, while the producer sleeps once per batch.
const auto kPoll = std::chrono::milliseconds(10);

Kv_1_1::SmartPtr<Ux::ModelContext> getModelContext(int id) { return Ux::Models::instance()->context(id); }

// Everything the two threads share during one run. The inputs are held by reference and must
// outlive it. Apart from the queue, the error flag and the stationary times, the fields are filled
// before the threads start and are then read without a lock.
struct RunState {
    RunState(const std::vector<const IMobileScanData*>& s, const TrajectoryData& t, const SensorData& d,
             std::shared_ptr<IProgress> p, std::shared_ptr<Ux::ICancelInfo> c)
        : scans(s), trajectoryData(t), sensorData(d), progress(std::move(p)), cancel(std::move(c)) {}

    const std::vector<const IMobileScanData*>& scans;
    const TrajectoryData& trajectoryData;
    const SensorData& sensorData;
    std::shared_ptr<IProgress> progress;
    std::shared_ptr<Ux::ICancelInfo> cancel;
    // Must be at least 1 because the producer divides by it; calculate3DTrajectoryInternal checks
    // the option before storing it here.
    int rowsPerColumn = 500;

    // Guards packageQueue and nothing else.
    std::mutex mutex;
    std::deque<SensorData> packageQueue;
    std::atomic<bool> errorFlag{false};
    Kv_1_1::SmartPtr<Ux::ModelContext> context;
    Trajectory trajectory2D;
    // Written by the consumer alone, in feed, and read by the caller after the consumer has ended,
    // so it needs no lock.
    std::set<long long> stationaryTimes;
    // Not owned: it points to a local of calculate3DTrajectoryInternal that is declared before the
    // futures and so outlives both threads.
    mapping::TrajectoryBuilder* builder = nullptr;
    // Zero means there is no stop time.
    long long stopTime = 0;
    bool restart = false;
    // Handed to RestartTrajectoryBuilding and consulted by the producer only when restart is true.
    mapping::TimeWindow reported;
    std::string imuName = "imu";

    // A run without a cancel object counts as not cancelled.
    bool cancelled() const { return cancel && cancel->isCancelled(); }
};

// Runs on its own thread in two passes: the first computes the windows of every scan, and the
// second converts them to packages in batches and queues them. It ends when the windows are used
// up, the stop time is passed, the run is cancelled or the consumer has raised errorFlag.
void produceMappingPackages(RunState& run) {
    run.context->makeCurrent(true, std::this_thread::get_id());
    // Every scan's windows; from the second scan on the first window starts where the last
    // window of the nearest earlier scan with windows ended.
    std::vector<std::vector<TimeWindow>> windows;
    std::size_t total = 0;
    long long previousEnd = TimeWindow::OPEN_START;
    bool havePrevious = false;
    for (const IMobileScanData* scan : run.scans) {
        std::vector<TimeWindow> w = ROSDataConverter::createMappingPackages(scan, kPackageAngle);
        if (!w.empty()) {
            // Closes the gap between scans: if the previous scan's last window ends at 500 and
            // this scan's first one starts at 620, the first window becomes 500 onwards, so sensor
            // data recorded between the scans still falls into a package.
            if (havePrevious) w.front().start = previousEnd;
            previousEnd = w.back().end;
            havePrevious = true;
        }
        total += w.size();
        windows.push_back(std::move(w));
    }
    bool stopPassed = false;
    ScanAccessHandle access;
    for (std::size_t s = 0; s < run.scans.size() && !stopPassed; ++s) {
        std::vector<TimeWindow> todo;
        for (const TimeWindow& w : windows[s]) {
            // On a restart a window is kept when its end lies inside the reported range, both
            // limits included; its start is not tested. For a range of 100 to 200, a window from
            // 90 to 100 is kept and one from 195 to 205 is dropped.
            if (run.restart && !(TimeConversion::convertToIntegerTime(run.reported.start.get()) <= w.end &&
                                 w.end <= TimeConversion::convertToIntegerTime(run.reported.end.get())))
                continue;
            todo.push_back(w);
        }
        if (todo.empty()) continue;
        const IMobileScanData* scan = run.scans[s];
        access = scan->acquireAccess();
        const Kv_1_1::SmartPtr<Ux::PtDataScan> points = scan->getPointData();
        // A scan with fewer rows than the option asks for is sampled at every row.
        const int step = std::max(1, (points ? points->getRowCount() : 0) / run.rowsPerColumn);
        const ROSDataConverter converter(scan, run.sensorData, step);
        std::size_t next = 0;
        while (next < todo.size()) {
            if (run.cancelled() || stopPassed) break;
            if (run.errorFlag) return;
            std::this_thread::sleep_for(kPoll);
            std::unique_lock<std::mutex> lock(run.mutex);
            // Leaving by continue releases the lock, and the next pass sleeps before testing
            // again. This keeps the producer from filling memory when the mapper is slower than
            // the conversion.
            if (run.packageQueue.size() >= kQueueLimit) continue;
            // The conversion runs without the lock so that the consumer can keep taking packages
            // meanwhile. As this is the only thread that adds entries, the size just tested can
            // only shrink in the meantime.
            lock.unlock();
            const std::size_t n = std::min(kBatch, todo.size() - next);
            std::vector<SensorData> batch;
            for (std::size_t k = 0; k < n; ++k)
                batch.push_back(converter.createROSDataForMappingPackage(
                    todo[next + k], checkedAt(run.trajectoryData.deviceTrafos, Device::Quibo), &run.trajectory2D, true,
                    true));
            next += n;
            // The batches share 90 of the 100 percent: with 360 windows in total, a batch of 10
            // adds 2.5. The caller sets the value to 100 after the trajectory is finished.
            if (run.progress) run.progress->addProgress(static_cast<double>(n) * 90.0 / static_cast<double>(total));
            if (run.stopTime != 0 && !batch.empty()) {
                // Looks at the latest time in the last package of the batch. The batch that
                // crosses the stop time is still queued in full below; the flag merely prevents
                // further batches and scans.
                const auto timed = batch.back().createTimedData();
                if (!timed->empty() && run.stopTime < timed->rbegin()->first) stopPassed = true;
            }
            lock.lock();
            for (SensorData& p : batch) run.packageQueue.push_back(std::move(p));
        }
    }
}

// The type numbers here are a contract between feed and the sensor set registered in
// calculate3DTrajectoryInternal: a record has to be sent with the same number and name under which
// its sensor was registered.
mapping::SensorId sensorId(int type, const std::string& name) { return mapping::SensorId(mapping::Sensor{type, name}); }

// Passes one package to the builder, time step by time step in the order of the timed data. Within
// one step the range data comes last, after the IMU, pose and status records of the same time.
void feed(RunState& run, const SensorData& package) {
    const auto timed = package.createTimedData();
    for (const auto& [time, data] : *timed) {
        for (const auto& [name, r] : data.imu) run.builder->addImuData(sensorId(1, name), *r);
        for (const auto& [name, r] : data.absolutePose2D) run.builder->addAbsolutePose2DData(sensorId(6, name), *r);
        for (const auto& [name, r] : data.scanningStatus) {
            // Remembered so that convertTrajectoryNode3D can later mark nodes at these times as
            // stationary.
            if (r->getStationary()) run.stationaryTimes.insert(time);
            run.builder->addScanningStatusData(sensorId(7, name), *r);
        }
        for (const auto& [name, r] : data.rangefinder2D) run.builder->add2DRangefinderData(sensorId(8, name), *r);
        for (const auto& [name, r] : data.rangefinder)
            run.builder->addRangefinderData(sensorId(0, name), r->UnknownPointsRemoved());
    }
}

// Feeds queued packages to the builder until the producer is finished and the queue is drained. On
// each way out the producer has been waited for, so no thread still uses RunState afterwards. A
// runtime_error is reported through errorFlag, any other exception by rethrowing it.
void consumeMappingPackages(RunState& run, std::future<void>& producer) {
    run.context->makeCurrent(true, std::this_thread::get_id());
    bool producerWaited = false;
    const auto waitForProducer = [&] {
        // Set before get() because get() uses up the future even when it throws. Without this
        // order, the handlers below would call get() a second time on a future that is no longer
        // valid.
        producerWaited = true;
        producer.get();
    };
    try {
        for (;;) {
            // Readiness has to be tested before emptiness. Once the producer has ended nothing
            // more is added, so an empty queue is final; in the reverse order a last batch pushed
            // between the two tests would be lost.
            if (producer.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
                std::unique_lock<std::mutex> lock(run.mutex);
                const bool empty = run.packageQueue.empty();
                lock.unlock();
                if (empty) {
                    // Rethrows an exception of the producer inside this try block, so a failure
                    // there is handled like a failure of the builder, after the packages already
                    // queued have been fed.
                    waitForProducer();
                    return;
                }
            }
            // The producer polls the same cancel object and stops by itself, so waiting for it
            // here ends. Packages still in the queue are not fed.
            if (run.cancelled()) {
                waitForProducer();
                return;
            }
            std::this_thread::sleep_for(kPoll);
            std::unique_lock<std::mutex> lock(run.mutex);
            if (run.packageQueue.empty()) continue;
            SensorData package = std::move(run.packageQueue.front());
            run.packageQueue.pop_front();
            // The package has been moved out of the queue, so the slow feeding can run without
            // blocking the producer.
            lock.unlock();
            feed(run, package);
        }
    } catch (const std::runtime_error&) {
        // The engine failed: the producer ends at its next poll; the caller reports it.
        run.errorFlag = true;
        if (!producerWaited) {
            // Waits for the producer to end and drops its exception, because the first error is
            // the one that counts.
            try {
                producer.get();
            } catch (...) {
            }
        }
    } catch (...) {
        // Any other error also stops the producer, then goes to the caller as it is.
        run.errorFlag = true;
        if (!producerWaited) {
            try {
                producer.get();
            } catch (...) {
            }
        }
        throw;
    }
}

// Common body of a fresh run and a restart. A non-null trajectoryId selects the restart, and then
// restartOptions and window must be non-null too, since they are dereferenced. state and stateOut
// are independent of each other: one is loaded from, the other written to if present.
std::vector<TrajectoryNode> calculate3DTrajectoryInternal(const std::vector<const IMobileScanData*>& scans,
                                                          const TrajectoryData& trajectoryData,
                                                          const SensorData& sensorData, const std::string& options,
                                                          std::ostream* stateOut, std::shared_ptr<IProgress> progress,
                                                          std::shared_ptr<Ux::ICancelInfo> cancel, std::istream* state,
                                                          const int* trajectoryId, const std::string* restartOptions,
                                                          const mapping::TimeWindow* window) {
    const char* const function = "calculate3DTrajectoryInternal";
    if (trajectoryData.nodes.empty())
        AMBULA_THROW_AS(function, "Cannot calculate 3d trajectory if no 2d trajectory is present.");
    for (const IMobileScanData* scan : scans) {
        // The entries are dereferenced without a test, so scans must not contain null here,
        // although getOptions3D tolerates it.
        if (scan->isStationary()) continue;
        Ux::StatisticValLimitsSet<double> angles(0.0, 0.0, 0.0, 0.0, 0.0);
        for (int i = 0; i < scan->getColumnCount(); ++i) angles.add(scan->getColumnAngle(i));
        angles.calculate();
        // Compares the 0.1 and 0.9 quantiles, so a few stray columns do not decide. Evenly spread
        // columns over a full turn give 0.8 * 2 * pi, about 5.03, and pass; over half a turn they
        // give about 2.51, less than pi, and are rejected.
        if (std::abs(angles.getQuantile(0.1) - angles.getQuantile(0.9)) < M_PI)
            AMBULA_THROW_AS(function, "Scanner is not rotating. 3D Trajectory not possible.");
    }
    if (!mapping::Mapper::checkOptions(options)) AMBULA_THROW_AS(function, "Invalid options provided.");
    const int rowsPerColumn =
        AmbulaOptions::getOption<int>(Kv_1_1::String("Trajectory3D_NumVerticalPointsPerScanline"), 500);
    if (rowsPerColumn < 1)
        AMBULA_THROW_AS(function, Kv_1_1::String("Trajectory3D_NumVerticalPointsPerScanline must be at least 1: ")
                                      << rowsPerColumn);
    auto mapper = std::make_unique<mapping::Mapper>(options, state);

    RunState run(scans, trajectoryData, sensorData, progress, cancel);
    run.rowsPerColumn = rowsPerColumn;
    // The IMU records of the packages carry the recorded sensor's name.
    if (const auto* imu = SensorData::firstSensor(sensorData.imuSensors)) run.imuName = imu->first;
    const std::set<mapping::SensorId> sensors = {
        sensorId(1, run.imuName), sensorId(0, ROSDataConverter::quiboName), sensorId(8, ROSDataConverter::hokuyoName),
        sensorId(6, ROSDataConverter::virtual2DSensor), sensorId(7, ROSDataConverter::virtualScanningStatusSensor)};
    const auto callback = [](int, double, mapping::Rigid3<double>, std::array<mapping::Vector3<double>, 3>,
                             std::array<mapping::Vector3<double>, 3>) {};
    // On a restart the sensor set is not passed, and run.reported goes in for the producer's
    // window filter. This call must therefore come before the producer starts.
    mapping::TrajectoryBuilder builder =
        trajectoryId != nullptr
            ? mapper->RestartTrajectoryBuilding(*trajectoryId, *window, *restartOptions, run.reported, callback)
            : mapper->addTrajectory(sensors, callback);
    run.restart = trajectoryId != nullptr;
    run.builder = &builder;
    run.stopTime = getStopTimeTrajectory();
    run.context = getModelContext(-1);
    run.trajectory2D = trajectoryData.buildTrajectoryFromTrajectoryNodes(Device::Hokuyo);

    // The async launch policy forces real threads; a deferred producer would never become ready
    // for the consumer's wait_for. Both futures are declared after run and builder, so if an
    // exception leaves this function, their destructors wait for the threads before the shared
    // objects go away.
    std::future<void> producer = std::async(std::launch::async, [&run] { produceMappingPackages(run); });
    std::future<void> consumer =
        std::async(std::launch::async, [&run, &producer] { consumeMappingPackages(run, producer); });
    // Returns once the consumer, and through it the producer, has ended, and rethrows what the
    // consumer let through. A builder failure does not show up here but in errorFlag, which is why
    // the flag is tested next.
    consumer.get();
    if (run.errorFlag) AMBULA_THROW_AS(function, "Cartographer error calculating 3d trajectory.");
    AMBULA_CHECK_CANCEL(cancel);

    const std::set<long long> stationaryTimes = run.stationaryTimes;
    run.packageQueue.clear();
    if (trajectoryId != nullptr) {
        mapper->FinishTrajectory(*trajectoryId);
    } else {
        mapper->FinishTrajectory(builder);
    }
    if (progress) progress->setProgress(100.0);
    // The order matters for the output: the trajectory is finished first, then optimized, then
    // serialized, so the saved state and the nodes read below both come after the final
    // optimization. A cancellation noticed after this point leaves the state already written.
    mapper->RunFinalOptimization();
    if (stateOut != nullptr) mapper->SerializeState(stateOut);
    AMBULA_CHECK_CANCEL(cancel);

    const int id = trajectoryId != nullptr ? *trajectoryId : builder.getTrajectoryID();
    std::vector<TrajectoryNode> plain, refined;
    const mapping::Trajectory plainTrajectory = mapper->getTrajectory(id);
    for (auto it = plainTrajectory.begin(); it != plainTrajectory.end(); ++it)
        plain.push_back(convertTrajectoryNode3D(*it, stationaryTimes));
    const mapping::Trajectory refinedTrajectory = mapper->getRefinedTrajectory(builder.getTrajectoryID(), 0.03);
    for (auto it = refinedTrajectory.begin(); it != refinedTrajectory.end(); ++it)
        refined.push_back(convertTrajectoryNode3D(*it, stationaryTimes));
    // Both variants are converted whatever the option says, so an unknown node type in either one
    // makes the run fail.
    return AmbulaOptions::getOption<bool>(Kv_1_1::String("Refine3DTrajectory"), false) ? refined : plain;
}

}  // namespace

// Accepts a difference of one tick in either direction, because a node's time has been through a
// conversion and need not hit the stored tick exactly. A stationary time of 1000 matches 999, 1000
// and 1001 but not 1002.
bool isNearStationaryTime(const std::set<long long>& stationaryTimes, long long time) {
    return stationaryTimes.count(time) > 0 || stationaryTimes.count(time + 1) > 0 ||
           stationaryTimes.count(time - 1) > 0;
}

// Maps the mapper's node to this library's type. Type 0 becomes Stationary or Regular depending on
// the collected times; type 1 becomes Marked even at a stationary time; any other number throws
// before the rest is converted.
TrajectoryNode convertTrajectoryNode3D(const mapping::TrajectoryNode& node,
                                       const std::set<long long>& stationaryTimes) {
    TrajectoryNode::Type type;
    if (node.type == 0) {
        type = isNearStationaryTime(stationaryTimes, TimeConversion::convertToIntegerTime(node.time.get()))
                   ? TrajectoryNode::Type::Stationary
                   : TrajectoryNode::Type::Regular;
    } else if (node.type == 1) {
        type = TrajectoryNode::Type::Marked;
    } else {
        AMBULA_THROW("Unknown node type.");
    }
    // Time, pose and the rotated triples as for a 2D node.
    TrajectoryNode converted = convertTrajectoryNode2D(node);
    // Replaces whatever type the 2D conversion has set.
    converted.type = type;
    // A NaN or an infinity in either set of vectors makes the node invalid, but it stays in the
    // result, so callers have to check the flag.
    converted.valid = converted.firstVectors.allFinite() && converted.secondVectors.allFinite();
    return converted;
}

// Starts a fresh run: the four null arguments mean no loaded state, no trajectory to restart, no
// restart options and no window.
std::vector<TrajectoryNode> calculate3DTrajectory(const std::vector<const IMobileScanData*>& scans,
                                                  const TrajectoryData& trajectoryData, const std::string& options,
                                                  std::ostream* stateOut, const SensorData& sensorData,
                                                  std::shared_ptr<IProgress> progress,
                                                  std::shared_ptr<Ux::ICancelInfo> cancel) {
    return calculate3DTrajectoryInternal(scans, trajectoryData, sensorData, options, stateOut, std::move(progress),
                                         std::move(cancel), nullptr, nullptr, nullptr, nullptr);
}

// Restarts one trajectory of a saved state within the given window. Passing the addresses of the
// parameters is enough because the call below returns only after its threads have ended.
std::vector<TrajectoryNode> recalculate3DTrajectory(const std::vector<const IMobileScanData*>& scans,
                                                    const TrajectoryData& trajectoryData, const SensorData& sensorData,
                                                    std::istream& state, int trajectoryId, const std::string& options,
                                                    const std::string& restartOptions,
                                                    const mapping::TimeWindow& window, std::ostream* stateOut,
                                                    std::shared_ptr<IProgress> progress,
                                                    std::shared_ptr<Ux::ICancelInfo> cancel) {
    return calculate3DTrajectoryInternal(scans, trajectoryData, sensorData, options, stateOut, std::move(progress),
                                         std::move(cancel), &state, &trajectoryId, &restartOptions, &window);
}

}  // namespace Ux::Ambula
