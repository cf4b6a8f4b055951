/*
 * Ties the fields of Options2D to their places in the JSON document through one table of paths,
 * types, defaults and bounds. The table produces the default document and also guides the reading
 * of a given one. Reading goes by position: the assignments in readOptions2D take the table's
 * entries one after another, so both lists must keep the same order. Default values come from the
 * initialisers in Options2D, so they are written down just once.
 */
#include "slam2d/Options2D.h"

namespace mapping::engine::slam2d {

namespace {

using P = std::vector<std::string>;

// Prepends the local SLAM section to a path. For {"submapsOptions", "numRangeData"} the result has
// four parts, starting at the document's root.
P tb(std::initializer_list<std::string> rest) {
    P p{"TrajectoryBuilder", "trajectoryBuilder2dOptions"};
    p.insert(p.end(), rest);
    return p;
}
P pg(std::initializer_list<std::string> rest) {
    P p{"Mapping", "poseGraphOptions"};
    p.insert(p.end(), rest);
    return p;
}
// The constraint builder's section lies inside the pose graph's, so this prefix is that of pg with
// one more level.
P cb(std::initializer_list<std::string> rest) {
    P p{"Mapping", "poseGraphOptions", "constraintBuilderOptions"};
    p.insert(p.end(), rest);
    return p;
}

// By default a real number may be zero or more, with no upper limit. excluded set to true rules
// out the lowest value itself, as for lengths that must be greater than zero: maxRange is given
// 0.0 and true.
OptionMember real(P path, double value, double lowest = 0.0, bool excluded = false,
                  double highest = std::numeric_limits<double>::infinity()) {
    return {std::move(path), OptionType::Real, value, lowest, excluded, highest};
}
// Whole numbers start at 1 unless stated otherwise. optimizeEveryNNodes passes 0.0, because zero
// is meaningful there: it leaves only the final optimisation.
OptionMember integer(P path, int value, double lowest = 1.0) {
    return {std::move(path), OptionType::Integer, value, lowest, false};
}
OptionMember boolean(P path, bool value) { return {std::move(path), OptionType::Boolean, value}; }

// A default-constructed Options2D, used as the source of the table's default values. Changing an
// initialiser in the struct therefore changes the default document as well.
const Options2D kDefaults;

}  // namespace

// The table is built on the first call and shared from then on, so the returned reference stays
// valid until the program ends. To add an option, add the field, an entry here and an assignment
// in readOptions2D at the same position.
const std::vector<OptionMember>& options2DMembers() {
    const Options2D& d = kDefaults;
    // Bounds worth noting are those of the two probabilities, which meet at 0.5: a hit must lie
    // above 0.5 and at most at 0.99, a miss between 0.01 and 0.5 inclusive. A hit can thus never
    // count as evidence for free space, nor a miss as evidence for an obstacle.
    static const std::vector<OptionMember> members = {
        real(tb({"minRange"}), d.minRange),
        real(tb({"maxRange"}), d.maxRange, 0.0, true),
        real(tb({"voxelFilterSize"}), d.voxelFilterSize, 0.0, true),
        real(tb({"adaptiveVoxelFilterOptions", "maxLength"}), d.adaptiveMaxLength, 0.0, true),
        integer(tb({"adaptiveVoxelFilterOptions", "minNumPoints"}), d.adaptiveMinNumPoints),
        real(tb({"imuGravityTimeConstant"}), d.imuGravityTimeConstant, 0.0, true),
        integer(tb({"minNumMatchPoints"}), d.minNumMatchPoints),
        real(tb({"realTimeCorrelativeScanMatcherOptions", "linearSearchWindow"}), d.correlativeLinearWindow),
        real(tb({"realTimeCorrelativeScanMatcherOptions", "angularSearchWindow"}), d.correlativeAngularWindow),
        real(tb({"realTimeCorrelativeScanMatcherOptions", "translationDeltaCostWeight"}), d.correlativeTranslationCost),
        real(tb({"realTimeCorrelativeScanMatcherOptions", "rotationDeltaCostWeight"}), d.correlativeRotationCost),
        real(tb({"ceresScanMatcherOptions", "occupiedSpaceWeight"}), d.localMatcher.occupiedSpaceWeight),
        real(tb({"ceresScanMatcherOptions", "translationWeight"}), d.localMatcher.translationWeight),
        real(tb({"ceresScanMatcherOptions", "rotationWeight"}), d.localMatcher.rotationWeight),
        integer(tb({"ceresScanMatcherOptions", "ceresSolverOptions", "maxNumIterations"}),
                d.localMatcher.maxNumIterations),
        real(tb({"motionFilterOptions", "maxTimeSeconds"}), d.maxTimeSeconds, 0.0, true),
        real(tb({"motionFilterOptions", "maxDistanceMeters"}), d.maxDistanceMeters),
        real(tb({"motionFilterOptions", "maxAngleRadians"}), d.maxAngleRadians),
        real(tb({"motionFilterOptions", "maxInterpolatedDistanceMeters"}), d.maxInterpolatedDistanceMeters),
        real(tb({"motionFilterOptions", "maxInterpolatedAngleRadians"}), d.maxInterpolatedAngleRadians),
        integer(tb({"submapsOptions", "numRangeData"}), d.numRangeData),
        real(tb({"submapsOptions", "gridOptions2d", "resolution"}), d.resolution, 0.0, true),
        real(tb({"submapsOptions", "rangeDataInserterOptions", "hitProbability"}), d.hitProbability, 0.5, true, 0.99),
        real(tb({"submapsOptions", "rangeDataInserterOptions", "missProbability"}), d.missProbability, 0.01, false,
             0.5),
        boolean(tb({"submapsOptions", "rangeDataInserterOptions", "insertFreeSpace"}), d.insertFreeSpace),
        boolean(tb({"calculateTrackingHealth"}), d.calculateTrackingHealth),
        {{"Mapping", "numBackgroundThreads"}, OptionType::Unsigned, d.numBackgroundThreads, 1.0, false},
        integer(pg({"optimizeEveryNNodes"}), d.optimizeEveryNNodes, 0.0),
        real(pg({"matcherTranslationWeight"}), d.matcherTranslationWeight),
        real(pg({"matcherRotationWeight"}), d.matcherRotationWeight),
        real(pg({"absolutePoseTranslationWeight"}), d.absolutePoseTranslationWeight),
        real(pg({"absolutePoseRotationWeight"}), d.absolutePoseRotationWeight),
        real(pg({"noMovementTranslationWeight"}), d.noMovementTranslationWeight),
        real(pg({"noMovementRotationWeight"}), d.noMovementRotationWeight),
        real(pg({"huberScale"}), d.huberScale, 0.0, true),
        integer(pg({"optimizationProblemOptions", "ceresSolverOptions", "maxNumIterations"}),
                d.optimizationMaxNumIterations),
        real(cb({"samplingRatio"}), d.samplingRatio, 0.0, false, 1.0),
        real(cb({"maxConstraintDistance"}), d.maxConstraintDistance),
        real(cb({"minScore"}), d.minScore, 0.0, false, 1.0),
        real(cb({"linearSearchWindow"}), d.loopLinearWindow),
        real(cb({"angularSearchWindow"}), d.loopAngularWindow),
        integer(cb({"branchAndBoundDepth"}), d.branchAndBoundDepth),
        real(cb({"loopClosureTranslationWeight"}), d.loopClosureTranslationWeight),
        real(cb({"loopClosureRotationWeight"}), d.loopClosureRotationWeight),
        real(cb({"ceresScanMatcherOptions", "occupiedSpaceWeight"}), d.loopMatcher.occupiedSpaceWeight),
        real(cb({"ceresScanMatcherOptions", "translationWeight"}), d.loopMatcher.translationWeight),
        real(cb({"ceresScanMatcherOptions", "rotationWeight"}), d.loopMatcher.rotationWeight),
        integer(cb({"ceresScanMatcherOptions", "ceresSolverOptions", "maxNumIterations"}),
                d.loopMatcher.maxNumIterations),
    };
    return members;
}

// Looks only for the presence of the section, not at its contents. A document that is not a JSON
// object gives false rather than an exception, since find then returns end().
bool isOptions2D(const nlohmann::json& document) {
    const auto builder = document.find("TrajectoryBuilder");
    return builder != document.end() && builder->is_object() && builder->contains("trajectoryBuilder2dOptions");
}

std::string defaultOptions2DText() { return defaultDocument(options2DMembers()).dump(); }

// Walks the table with one running index. An entry and its assignment are matched by position
// alone, so swapping two neighbouring reals in only one of the lists would raise no error and just
// exchange their values.
Options2D readOptions2D(const nlohmann::json& document) {
    const auto& m = options2DMembers();
    std::size_t i = 0;
    // The three readers share i by reference, and each call uses up one entry. Every call stands
    // in its own statement, which fixes the order in which entries are taken.
    const auto r = [&]() { return member(document, m[i++].path).get<double>(); };
    const auto n = [&]() { return member(document, m[i++].path).get<int>(); };
    const auto b = [&]() { return member(document, m[i++].path).get<bool>(); };
    Options2D o;
    o.minRange = r();
    o.maxRange = r();
    o.voxelFilterSize = r();
    o.adaptiveMaxLength = r();
    // The first whole number, at index 4 after four reals. The reader chosen has to fit the type
    // in the table: get<int>() would silently cut off the fraction of a real value.
    o.adaptiveMinNumPoints = n();
    o.imuGravityTimeConstant = r();
    o.minNumMatchPoints = n();
    o.correlativeLinearWindow = r();
    o.correlativeAngularWindow = r();
    o.correlativeTranslationCost = r();
    o.correlativeRotationCost = r();
    // These four come from the matcher section under the trajectory builder; the loop-closure
    // matcher has its own section and is read at the end.
    o.localMatcher.occupiedSpaceWeight = r();
    o.localMatcher.translationWeight = r();
    o.localMatcher.rotationWeight = r();
    o.localMatcher.maxNumIterations = n();
    o.maxTimeSeconds = r();
    o.maxDistanceMeters = r();
    o.maxAngleRadians = r();
    o.maxInterpolatedDistanceMeters = r();
    o.maxInterpolatedAngleRadians = r();
    o.numRangeData = n();
    o.resolution = r();
    o.hitProbability = r();
    o.missProbability = r();
    o.insertFreeSpace = b();
    o.calculateTrackingHealth = b();
    // The only unsigned entry, so it is read without a helper. It must still advance i, or every
    // later field would get the value of the entry before its own.
    o.numBackgroundThreads = member(document, m[i++].path).get<unsigned>();
    o.optimizeEveryNNodes = n();
    o.matcherTranslationWeight = r();
    o.matcherRotationWeight = r();
    o.absolutePoseTranslationWeight = r();
    o.absolutePoseRotationWeight = r();
    o.noMovementTranslationWeight = r();
    o.noMovementRotationWeight = r();
    o.huberScale = r();
    o.optimizationMaxNumIterations = n();
    o.samplingRatio = r();
    o.maxConstraintDistance = r();
    o.minScore = r();
    o.loopLinearWindow = r();
    o.loopAngularWindow = r();
    o.branchAndBoundDepth = n();
    o.loopClosureTranslationWeight = r();
    o.loopClosureRotationWeight = r();
    // Same member names as for localMatcher, but from the section under constraintBuilderOptions,
    // so the two matchers are tuned independently.
    o.loopMatcher.occupiedSpaceWeight = r();
    o.loopMatcher.translationWeight = r();
    o.loopMatcher.rotationWeight = r();
    // Takes the last of the 48 entries, index 47. Further assignments without new table entries
    // would index past the end of the vector.
    o.loopMatcher.maxNumIterations = n();
    return o;
}

}  // namespace mapping::engine::slam2d
