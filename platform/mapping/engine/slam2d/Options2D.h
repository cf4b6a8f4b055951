#pragma once
// The option document of the 2D engine: every member it reads, with its meaning. Paths are
// given from the document's root; TB stands for "TrajectoryBuilder/trajectoryBuilder2dOptions",
// PG for "Mapping/poseGraphOptions". Lengths in metres, angles in radians, times in seconds.
//
// Local SLAM (TB):
//   minRange, maxRange                  points nearer / farther than this from the sensor are dropped
//   voxelFilterSize                     edge of the first voxel filter (one point per voxel)
//   adaptiveVoxelFilterOptions/maxLength     coarsest voxel edge the adaptive filter may use
//   adaptiveVoxelFilterOptions/minNumPoints  the adaptive filter uses the coarsest voxel that keeps
//                                            at least this many points (all points when fewer)
//   imuGravityTimeConstant              time constant of the gravity estimate from the accelerometer
//   minNumMatchPoints                   a sweep with fewer filtered points is not matched
//   realTimeCorrelativeScanMatcherOptions/linearSearchWindow, angularSearchWindow
//                                       half widths of the correlative search around the prediction
//   realTimeCorrelativeScanMatcherOptions/translationDeltaCostWeight, rotationDeltaCostWeight
//                                       penalties of the correlative score for leaving the prediction
//   ceresScanMatcherOptions/occupiedSpaceWeight   weight of the grid residuals
//   ceresScanMatcherOptions/translationWeight     weight pulling the translation to the prediction
//   ceresScanMatcherOptions/rotationWeight        weight pulling the rotation to the prediction
//   ceresScanMatcherOptions/ceresSolverOptions/maxNumIterations
//   motionFilterOptions/maxTimeSeconds, maxDistanceMeters, maxAngleRadians
//                                       a sweep beyond one of these from the last key node is a key node
//   motionFilterOptions/maxInterpolatedDistanceMeters, maxInterpolatedAngleRadians
//                                       else, beyond one of these from the last node, an intermediate node
//   submapsOptions/numRangeData          key nodes inserted into a submap before the next one starts;
//                                       a submap is finished after twice as many
//   submapsOptions/gridOptions2d/resolution       grid cell edge
//   submapsOptions/rangeDataInserterOptions/hitProbability, missProbability
//   submapsOptions/rangeDataInserterOptions/insertFreeSpace   mark cells along each ray as free
//   calculateTrackingHealth             report the tracking health in the nodes' first triple
//
// Pose graph (PG) and threads:
//   Mapping/numBackgroundThreads        threads of the loop-closure searches (>= 1)
//   PG/optimizeEveryNNodes              key nodes between optimisations (0: only the final one)
//   PG/matcherTranslationWeight, matcherRotationWeight   weights of the local-SLAM constraints
//   PG/absolutePoseTranslationWeight, absolutePoseRotationWeight   weights of absolute 2D poses
//   PG/noMovementTranslationWeight, noMovementRotationWeight   weights tying stationary key nodes
//   PG/huberScale                       scale of the Huber loss on every constraint
//   PG/optimizationProblemOptions/ceresSolverOptions/maxNumIterations
//   PG/constraintBuilderOptions/samplingRatio      share of the key nodes searched for loop closures
//   PG/constraintBuilderOptions/maxConstraintDistance   submaps farther than this are not searched
//   PG/constraintBuilderOptions/minScore          a loop closure needs at least this score
//   PG/constraintBuilderOptions/linearSearchWindow, angularSearchWindow   branch-and-bound window
//   PG/constraintBuilderOptions/branchAndBoundDepth   levels of the precomputed coarse grids
//   PG/constraintBuilderOptions/loopClosureTranslationWeight, loopClosureRotationWeight
//   PG/constraintBuilderOptions/ceresScanMatcherOptions/occupiedSpaceWeight, translationWeight,
//       rotationWeight, ceresSolverOptions/maxNumIterations   refinement of each loop closure

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "OptionTable.h"

namespace mapping::engine::slam2d {

struct CeresMatcherOptions {
    double occupiedSpaceWeight = 1.0;
    double translationWeight = 10.0;
    double rotationWeight = 40.0;
    int maxNumIterations = 20;
};

struct Options2D {
    // Local SLAM
    double minRange = 0.2;
    double maxRange = 30.0;
    double voxelFilterSize = 0.025;
    double adaptiveMaxLength = 0.5;
    int adaptiveMinNumPoints = 200;
    double imuGravityTimeConstant = 10.0;
    int minNumMatchPoints = 20;
    double correlativeLinearWindow = 0.1;
    double correlativeAngularWindow = 0.1;
    double correlativeTranslationCost = 0.1;
    double correlativeRotationCost = 0.1;
    CeresMatcherOptions localMatcher;
    double maxTimeSeconds = 5.0;
    double maxDistanceMeters = 0.2;
    double maxAngleRadians = 0.0174533;
    double maxInterpolatedDistanceMeters = 0.05;
    double maxInterpolatedAngleRadians = 0.01;
    int numRangeData = 45;
    double resolution = 0.05;
    double hitProbability = 0.7;
    double missProbability = 0.4;
    bool insertFreeSpace = true;
    bool calculateTrackingHealth = false;

    // Pose graph
    unsigned numBackgroundThreads = 4;
    int optimizeEveryNNodes = 60;
    double matcherTranslationWeight = 500.0;
    double matcherRotationWeight = 1600.0;
    double absolutePoseTranslationWeight = 20.0;
    double absolutePoseRotationWeight = 0.0;
    double noMovementTranslationWeight = 1000.0;
    double noMovementRotationWeight = 1000.0;
    double huberScale = 1.0;
    int optimizationMaxNumIterations = 50;
    double samplingRatio = 0.3;
    double maxConstraintDistance = 6.0;
    double minScore = 0.55;
    double loopLinearWindow = 1.5;
    double loopAngularWindow = 0.25;
    int branchAndBoundDepth = 6;
    double loopClosureTranslationWeight = 1000.0;
    double loopClosureRotationWeight = 3000.0;
    CeresMatcherOptions loopMatcher{20.0, 1.0, 1.0, 10};
};

// The members read, with their defaults and bounds.
const std::vector<OptionMember>& options2DMembers();
// True when the document has a 2D trajectory builder section.
bool isOptions2D(const nlohmann::json& document);
// The default document as compact text.
std::string defaultOptions2DText();
// Reads a document that passed checkDocument.
Options2D readOptions2D(const nlohmann::json& document);

}  // namespace mapping::engine::slam2d
