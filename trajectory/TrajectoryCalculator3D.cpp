#include "ambula/trajectory/TrajectoryCalculator3D.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "ambula/foundation/InternalError.h"
#include "ambula/foundation/StatisticVal.h"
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

const double kPackageAngle = 0.17453292519943295;  // 10 degrees, the 3D run's package turn

Path join(const Path& prefix, std::initializer_list<std::string> rest) {
    Path path = prefix;
    path.insert(path.end(), rest);
    return path;
}

const Path S = {"TrajectoryBuilder", "slowRotationTrajectoryBuilder3dOptions"};
const Path P = {"Mapping", "poseGraphOptions"};
const Path C = join(P, {"constraintBuilderOptions"});
const Path O = join(P, {"optimizationProblemOptions"});
const Path HIGH = join(S, {"submapsOptions", "rangeDataInserterOptionsHighResolution"});
const Path LOW = join(S, {"submapsOptions", "rangeDataInserterOptionsLowResolution"});
const Path INSERTER_A = join(HIGH, {"tsdfRangeDataInserter"});
const Path INSERTER_B = join(HIGH, {"tsdfMultiDirRangeDataInserterOptions", "tsdfRangeDataInserterOptions3d"});

struct Fixed {
    Path path;
    json value;
};

// Every fixed value of the document, each path once.
std::vector<Fixed> fixedValues() {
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

int backgroundThreadCount(unsigned hardwareThreads) {
    return std::max(1, static_cast<int>(hardwareThreads) - 2);
}

double getColumnAngularSpeedQuantile(const IMobileScanData* scan) {
    Ux::StatisticValLimitsSet<double> speeds(0.0, 0.0, 0.0, 0.0, 0.0);
    const int columns = scan->getColumnCount();
    for (int i = 0; i + 1 < columns; ++i) {
        const double d = std::abs(scan->getColumnAngle(i + 1) - scan->getColumnAngle(i));
        const double t = TimeConversion::convertToSeconds(scan->getColumnStartTime(i + 1) - scan->getColumnStartTime(i));
        // Columns with equal start times have no speed.
        if (t == 0.0) continue;
        speeds.add(d * (1.0 / t));
    }
    speeds.calculate();
    return speeds.getQuantile(0.9);
}

std::string createPoseGraphDebugFolders(const Kv_1_1::String& folder) {
    if (folder.length() < 2) return {};
    const Kv_1_1::SmartPtr<Kv_1_1::Directory> directory = Kv_1_1::Directory::fromString(folder);
    directory->create();
    for (const char* name : kSubfolders) {
        const Kv_1_1::SmartPtr<Kv_1_1::Directory> sub = directory->appendLevel(Kv_1_1::String(name));
        if (!sub->exists()) {
            if (sub->create()) sub->markOwned();
        } else {
            // Only a folder this library made is emptied.
            sub->removeContents(true);
        }
    }
    return directory->getPath().toUtf8();
}

std::string getOptions3D(const std::vector<const IMobileScanData*>& scans) {
    if (!mapping::isServiceAvailable()) AMBULA_THROW("No mapping service available.");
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
    if (mapperName != "Cartographer-Master")
        AMBULA_THROW(Kv_1_1::String("Unknown mapper: ") << mapperName);
    const int threads = backgroundThreadCount(std::thread::hardware_concurrency());

    AmbulaOptionsJsonMerger merger(Kv_1_1::String("D3"), json::parse(mapping::Mapper::getOptions("3D")));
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
        return rpm * 6.283185307179586 * 0.016666666666666666;
    };
    const double omega = getScannerRotationSpeed();
    const double h = (62.83185307179586 / omega) * q;
    merger[join(S, {"submapsOptions", "highResolution"})] = h;
    merger[join(S, {"voxelFilterResolution"})] = h * 0.3333333333333333;
    for (const Path& inserter : {INSERTER_A, INSERTER_B}) {
        merger[join(inserter, {"truncationDistance"})] = h * 4.0;
        merger[join(inserter, {"updateWeightDistanceCellToHitKernelBandwith"})] = h * 3.0;
        merger[join(inserter, {"updateWeightParallelDistanceCellToHitKernelBandwith"})] = h * 0.5;
    }
    merger[join(S, {"submapsOptions", "numRangeData"})] = static_cast<int>(std::round(0.75 * packagesPerTurn));
    merger[join(P, {"optimizeEveryNNodes"})] = packagesPerTurn;
    merger[{"Mapping", "numBackgroundThreads"}] = static_cast<unsigned>(threads);
    merger[join(S, {"ceresScanMatcherOptions", "calculateCostsInDetails"})] = debug;
    merger[join(C, {"ceresScanMatcherOptions3d", "calculateCostsInDetails"})] = debug;
    for (const Path& p : {join(S, {"debugOutputPath"}), join(P, {"debugOutputPath"}), join(C, {"debugOutputPath"})})
        merger[p] = createPoseGraphDebugFolders(
            AmbulaOptions::getOption<Kv_1_1::String>(Kv_1_1::String("PoseGraphOutputFolder"), Kv_1_1::String("")));
    if (AmbulaOptions::getOption<bool>(Kv_1_1::String("DebugFastCorrelativeMatcher"), false))
        merger[join(C, {"fastCorrelativeScanMatcherOptions3d", "debugOutputFolder"})] = folder.toUtf8();

    // 1. The intra-submap weights take the matcher weights before these change.
    merger[join(C, {"intraSubmapTranslationWeight"})] = merger[join(P, {"matcherTranslationWeight"})];
    merger[join(C, {"intraSubmapRotationWeight"})] = merger[join(P, {"matcherRotationWeight"})];
    // 2. Loop-closure rotation weight and Huber scale.
    const double T = AmbulaOptions::getOption<double>(Kv_1_1::String("LoopClosureTranslationOutlierThreshold"), 0.02);
    const double D = AmbulaOptions::getOption<double>(Kv_1_1::String("LoopClosureAssumedAverageDistance"), 10.0);
    const double W = merger[join(C, {"loopClosureTranslationWeight"})].asDouble();
    merger[join(C, {"loopClosureRotationWeight"})] = std::asin(T / D) / T * W;
    merger[join(O, {"huberScale"})] = T * 10.0 * W;
    // 3.-5. The copies, in this order.
    merger[join(O, {"huberScaleIntraSubmap"})] = merger[join(O, {"huberScale"})];
    merger[join(P, {"matcherTranslationWeight"})] = merger[join(C, {"loopClosureTranslationWeight"})];
    merger[join(P, {"matcherRotationWeight"})] = merger[join(C, {"loopClosureRotationWeight"})];
    merger[join(C, {"submapLoopClosureTranslationWeight"})] = merger[join(C, {"loopClosureTranslationWeight"})];
    merger[join(C, {"submapLoopClosureRotationWeight"})] = merger[join(C, {"loopClosureRotationWeight"})];
    merger[join(O, {"huberScaleSubmapToSubmap"})] = merger[join(O, {"huberScale"})];
    merger[join(C, {"chunkToSubmapWeightTranslation"})] =
        2.0 * merger[join(C, {"loopClosureTranslationWeight"})].asDouble();
    merger[join(C, {"chunkToSubmapWeightRotation"})] = 2.0 * merger[join(C, {"loopClosureRotationWeight"})].asDouble();

    if (debug) {
        const Kv_1_1::String again =
            AmbulaOptions::getOption<Kv_1_1::String>(Kv_1_1::String("PoseGraphOutputFolder"), Kv_1_1::String(""));
        const Kv_1_1::SmartPtr<Kv_1_1::Directory> directory = Kv_1_1::Directory::fromString(again);
        if (directory && directory->exists()) {
            std::ofstream out(std::filesystem::path(again.wstr()) / "Options3D.json", std::ios::out | std::ios::trunc);
            if (out.good()) out << merger.get();
        }
    }
    return merger.get().dump(-1, ' ', false, json::error_handler_t::strict);
}

std::string getTrajectoryBuilderOptions3D(const std::vector<const IMobileScanData*>& scans) {
    const json document = json::parse(getOptions3D(scans));
    const json builder = document.contains("TrajectoryBuilder") ? document["TrajectoryBuilder"] : json();
    return builder.dump(-1, ' ', false, json::error_handler_t::strict);
}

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
