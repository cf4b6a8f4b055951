// The chunk-based bundler's construction, step records and bookkeeping over terms and
// targets; the chunked solve itself is in ChunkBasedBundlerSolveTest.cpp.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "BundlerTestSupport.h"
#include "FrameworkSupport.h"
#include "TestSupport.h"
#include "ambula/bundler/ChunkBasedBundler.h"
#include "bundler/ChunkBundling.h"
#include "data/TimeConversion.h"

using namespace Ux::Ambula;
using ambula_test::ticks;

namespace {

using int64 = long long;
using Chunks = std::map<int64, TimeWindow>;
using TargetIds = std::map<TargetType, std::set<int>>;

// Reaches the protected steps.
template <class B>
class ExposedChunkBasedBundler : public ChunkBasedBundler<B> {
public:
    using ChunkBasedBundler<B>::ChunkBasedBundler;
    using ChunkBasedBundler<B>::createChunkBundler;
    using ChunkBasedBundler<B>::createChunkBundlers;
    using ChunkBasedBundler<B>::getTargetMeasurementsCount;
    using ChunkBasedBundler<B>::getTargetsForChunks;
};
using Exposed = ExposedChunkBasedBundler<Bundler>;

// A term that only carries its bookkeeping: times, device and target.
std::unique_ptr<BundlerCostFunction> bookkeepingTerm(std::set<int64> times, Device device, TargetType type, int id) {
    // The empty variable list and the null cost function mean that such a term can be sorted,
    // counted and selected, but not evaluated or solved.
    auto getter = [](BundlerVariables&) { return std::vector<double*>(); };
    auto creator = [](BundlerVariables&, const BundlerVariablesCache*) -> ceres::CostFunction* { return nullptr; };
    return std::make_unique<BundlerCostFunction>(times, creator, getter, 1.0, nullptr, device, type, id);
}

// Owns the terms through pointers, so the raw pointers that add() returns stay valid while the
// vector grows. A Terms object has to outlive whatever holds these pointers, above all the
// bundlers built from pointers().
struct Terms {
    std::vector<std::unique_ptr<BundlerCostFunction>> owned;
    const BundlerCostFunction* add(std::set<int64> times, Device device, TargetType type, int id) {
        owned.push_back(bookkeepingTerm(std::move(times), device, type, id));
        return owned.back().get();
    }
    // A plane or sphere observed by the scanner at these times, one term per time.
    void observe(TargetType type, int id, std::initializer_list<int64> times, Device device = Device::Quibo) {
        for (int64 t : times) add({t}, device, type, id);
    }
    // Gives the terms in the order they were added, which the selection test relies on when it
    // compares whole vectors.
    std::vector<const BundlerCostFunction*> pointers() const {
        std::vector<const BundlerCostFunction*> result;
        for (const auto& term : owned) result.push_back(term.get());
        return result;
    }
};

// The stop is in seconds, while windows written as plain numbers, such as {0, 10}, are in integer
// time; ticks() converts between the two. There are no stops in this run.
BundlerVariables lineVariables(double stop = 40.0) {
    return BundlerVariables(ambula_test::makeTrajectoryData(0.0, stop, 1.0), AnchorSections(), 1.0);
}

// Compared as a whole with the function an error reports, so the word class inside the template
// argument is part of the expected text.
const std::string kBundlerName = "Ux::Ambula::ChunkBasedBundler<class Ux::Ambula::Bundler>::ChunkBasedBundler";

}  // namespace

TEST(ChunkBasedBundler, ConstructionChecksItsChunksAndTheJsonText) {
    struct Case {
        const char* what;
        Chunks chunks;
        std::string json;
        std::string message;  // empty: constructs
    };
    // The starts 0 and 8 rise, so the rows that use these chunks pass the order check and reach
    // the check of the text.
    const Chunks two{{5, {0, 10}}, {12, {8, 20}}};
    // Only a falling start is refused: 4 after 5 throws, while 5 after 5 constructs even though
    // that second window ends at 3. Refused text is quoted back as a JSON string, so its quotes
    // come back escaped, and the byte ff, which cannot occur in UTF-8, comes back as the escape
    // for the replacement character. The text null is accepted, empty text is not.
    const std::vector<Case> cases = {
        {"no chunks", {}, "{}", "No time windows provided."},
        {"a start before its predecessor's",
         {{0, {5, 10}}, {1, {4, 100}}},
         "{}",
         "Expecting chunks to be in temporal order."},
        {"equal starts, whatever the ends and keys", {{0, {5, 10}}, {1, {5, 3}}}, "{}", ""},
        {"one chunk", {{0, {0, 10}}}, "{}", ""},
        {"null text", two, "null", ""},
        {"empty text", two, "", "Invalid json: \"\""},
        {"an array", two, "[1,2]", "Invalid json: \"[1,2]\""},
        {"a number", two, "3", "Invalid json: \"3\""},
        {"no JSON", two, "{\"a\":", "Invalid json: \"{\\\"a\\\":\""},
        {"ill-formed UTF-8", two, "{\"a\":\"\xff\"}", "Invalid json: \"{\\\"a\\\":\\\"\\ufffd\\\"}\""},
        {"windows member of the wrong type", two, "{\"AllTimeWindows\":{}}",
         "Invalid json: \"{\\\"AllTimeWindows\\\":{}}\""},
    };
    const BundlerVariables variables = lineVariables();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Wrapped in a lambda so that the constructor runs inside the capture. No terms are
        // passed: the outcome depends on the chunks and the text alone.
        const auto construct = [&] { ChunkBasedBundler<Bundler> bundler({}, variables, c.json, c.chunks, false); };
        if (c.message.empty()) {
            EXPECT_NO_THROW(construct());
            continue;
        }
        const Ux::InternalErrorException e = ambula_test::captureInternalError(construct);
        EXPECT_EQ(e.getDesc().toUtf8(), c.message);
        EXPECT_EQ(e.getFunction().toUtf8(), kBundlerName);
        EXPECT_EQ(e.getFile().toUtf8(), "ChunkBasedBundler");
    }
}

TEST(ChunkBasedBundler, ErrorsNameTheZTranslationInstance) {
    // The empty chunk map is what makes the constructor throw; the point of interest is the
    // template argument in the reported name.
    const Ux::InternalErrorException e = ambula_test::captureInternalError(
        [] { ChunkBasedBundler<BundlerZTranslation> bundler({}, lineVariables(), "{}", {}, false); });
    EXPECT_EQ(e.getFunction().toUtf8(),
              "Ux::Ambula::ChunkBasedBundler<class Ux::Ambula::BundlerZTranslation>::ChunkBasedBundler");
}

TEST(ChunkBasedBundler, DebugJsonAppendsAllTimeWindowsToTheHostsText) {
    const Chunks chunks{{5, {0, 10}}, {12, {8, 20}}};
    // A chunk is written as key, start and end, so {12, {8, 20}} becomes [12,8,20]. Null text acts
    // like an empty object, and the spaces of the third text vanish because it is parsed and
    // written anew.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"{\"Identifier\":\"run\"}", "{\"AllTimeWindows\":[[5,0,10],[12,8,20]],\"Identifier\":\"run\"}"},
        {"null", "{\"AllTimeWindows\":[[5,0,10],[12,8,20]]}"},
        // Entries the host already had stay first; members come in key order, unescaped.
        {"{ \"z\" : \"\xc3\xa9\", \"AllTimeWindows\" : [[1,2,3]], \"Identifier\" : \"x\" }",
         "{\"AllTimeWindows\":[[1,2,3],[5,0,10],[12,8,20]],\"Identifier\":\"x\",\"z\":\"\xc3\xa9\"}"},
    };
    for (const auto& [text, expected] : cases) {
        const ChunkBasedBundler<Bundler> bundler({}, lineVariables(), text, chunks, false);
        EXPECT_EQ(bundler.getDebugJson(), expected) << text;
    }
}

TEST(ChunkBasedBundler, StepRecordsNameTheStepAndItsWindows) {
    const Chunks chunks{{5, {0, 10}}, {12, {8, 20}}};
    // The host's Type is there to be replaced: a step record carries its own kind. The host's
    // identifier survives as a prefix, so run, the kind ChunkBundle and the key 12 give
    // run_ChunkBundle_12.
    const Exposed bundler({}, lineVariables(), "{\"Identifier\":\"run\",\"Type\":\"old\"}", chunks, false);
    const auto steps = bundler.createChunkBundlers();
    ASSERT_EQ(steps.size(), 2u);
    // Steps are looked up by chunk key, which also serves as the outer iteration. AllTimeWindows
    // stays complete in the record, whereas TimeWindows holds just the window of this step.
    EXPECT_EQ(steps.at(12)->getBundleIdentifierJson(),
              "{\"AllTimeWindows\":[[5,0,10],[12,8,20]],\"Identifier\":\"run_ChunkBundle_12\",\"OuterIteration\":12,"
              "\"TimeWindows\":[[12,8,20]],\"Type\":\"ChunkBundle\"}");
    EXPECT_EQ(steps.at(5)->getTimeWindows(), std::vector<TimeWindow>{TimeWindow(0, 10)});

    // Negative outer iterations keep their sign in the identifier.
    const nlohmann::json record = ChunkBundling::createStepRecord(bundler.getDebugJson(), "LoopClosingBundle", -3);
    // No windows were passed for this record, and it has no TimeWindows member at all rather than
    // an empty one.
    EXPECT_EQ(ChunkBundling::recordText(record),
              "{\"AllTimeWindows\":[[5,0,10],[12,8,20]],\"Identifier\":\"run_LoopClosingBundle_-3\","
              "\"OuterIteration\":-3,\"Type\":\"LoopClosingBundle\"}");

    // Without a string identifier the text constructs, and the first step fails.
    const Exposed anonymous({}, lineVariables(), "{}", chunks, false);
    // The failure is the JSON library's own type_error, not the internal error that the
    // constructor raises for unusable text.
    EXPECT_THROW(anonymous.createChunkBundlers(), nlohmann::json::type_error);
}

TEST(ChunkBasedBundler, ChunkBundlersSelectTheTermsThatObserveTheirWindows) {
    Terms terms;
    const auto* before = terms.add({1, 2}, Device::Quibo, TargetType::Plane, 3);  // before every window
    const auto* timeless = terms.add({}, Device::None, TargetType::Plane, 4);     // plane-to-plane
    const auto* farUntargeted = terms.add({100}, Device::None, TargetType::None, -1);
    const auto* atEnd = terms.add({20}, Device::Quibo, TargetType::Sphere, 1);      // a window's end is outside
    const auto* second = terms.add({3, 25}, Device::Quibo, TargetType::Sphere, 2);  // one time in the second window
    // The gap from 20 to 24 belongs to neither window, which is why the term at 20 falls through;
    // if the second window began at 20, that term would be selected.
    const std::vector<TimeWindow> windows{{10, 20}, {24, 30}};
    const BundlerVariables variables = lineVariables();

    struct Case {
        bool keepAllUntargeted;
        std::vector<const BundlerCostFunction*> selected;
        TargetIds targets;
    };
    // The term without times is selected under both settings. The flag decides about the
    // untargeted term at 100: when set, it comes in although no window holds 100, and None with id
    // -1 then shows up among the targets. Targets follow from the selected terms, so plane 3,
    // whose only term lies before the windows, is missing from both lists.
    const std::vector<Case> cases = {
        {false, {timeless, second}, {{TargetType::Plane, {4}}, {TargetType::Sphere, {2}}}},
        {true,
         {timeless, farUntargeted, second},
         {{TargetType::Plane, {4}}, {TargetType::Sphere, {2}}, {TargetType::None, {-1}}}},
    };
    for (const Case& c : cases) {
        // Called on the class, without a bundler object: the windows and the record text are
        // handed in and must come back from the step unchanged. The hook is left
        // default-constructed.
        auto step = Exposed::createChunkBundler(terms.pointers(), windows, variables, "{\"step\":1}",
                                                Exposed::FixVariablesHook(), c.keepAllUntargeted);
        EXPECT_EQ(step->getCostFunctions(), c.selected) << c.keepAllUntargeted;
        EXPECT_EQ(step->getTargets(), c.targets) << c.keepAllUntargeted;
        EXPECT_EQ(step->getTimeWindows(), windows);
        EXPECT_EQ(step->getBundleIdentifierJson(), "{\"step\":1}");
        // Selection applies to the terms only. The step keeps as many nodes as it was given,
        // including those outside its windows.
        EXPECT_EQ(step->getVariables().nodes.size(), variables.nodes.size());
    }
    (void)before;
    (void)atEnd;
}

TEST(ChunkBasedBundler, TargetsGoToTheChunkWhereTheirMeasurementsFirstSuffice) {
    // Chunks [0, 10), [10, 20), [20, 30).
    const Chunks chunks{{0, {0, 10}}, {10, {10, 20}}, {20, {20, 30}}};
    // A target goes to the first chunk where its count exceeds the minimum, either within that
    // chunk or summed over the chunks before it. With a minimum of 3, plane 2 has 2 in chunk 0 and
    // 2 in chunk 1, so neither suffices; chunk 2 then finds an earlier sum of 4 and takes the
    // plane without a measurement of its own. Plane 5 reaches 4 only once chunk 2 is counted, and
    // no chunk follows, so it stays unassigned.
    Terms terms;
    terms.observe(TargetType::Plane, 1, {11, 12, 13, 14});                 // 4 in chunk 1
    terms.observe(TargetType::Plane, 2, {1, 2, 11, 12});                   // 2 + 2: chunk 2 by the sum
    terms.observe(TargetType::Plane, 3, {1, 2, 3});                        // 3 in one chunk only
    terms.observe(TargetType::Plane, 4, {1, 2, 3, 4, 5}, Device::Hokuyo);  // not the scanner's
    terms.observe(TargetType::Plane, 5, {11, 12, 21, 22});                 // the sum exceeds only after the last
    terms.observe(TargetType::Sphere, 1, {1, 2, 3, 4});                    // 4 in chunk 0
    terms.observe(TargetType::Sphere, 2, {30, 31, 32, 33});                // outside every window
    terms.add({5}, Device::None, TargetType::None, -1);                    // no target: never assigned

    struct Case {
        int minimum;
        std::map<int64, TargetIds> expected;
    };
    // Exactly 3 measurements are not enough for a minimum of 3, hence plane 3 is missing from the
    // first row. With a minimum of 1, two in one chunk suffice, so planes 2 and 5 no longer wait
    // for a sum. With -1 even a count of 0 would exceed the minimum, yet plane 1 goes to chunk 10
    // and not to chunk 0, where nothing measures it.
    const std::vector<Case> cases = {
        {3, {{0, {{TargetType::Sphere, {1}}}}, {10, {{TargetType::Plane, {1}}}}, {20, {{TargetType::Plane, {2}}}}}},
        {1, {{0, {{TargetType::Plane, {2, 3}}, {TargetType::Sphere, {1}}}}, {10, {{TargetType::Plane, {1, 5}}}}}},
        // A negative minimum is no minimum: the first chunk with a measurement takes the target.
        {-1, {{0, {{TargetType::Plane, {2, 3}}, {TargetType::Sphere, {1}}}}, {10, {{TargetType::Plane, {1, 5}}}}}},
    };
    for (const Case& c : cases) {
        ambula_test::ScopedAmbulaOptions options;
        // Asking for an option that is not stored yet stores the value passed, so this read sets
        // the minimum. It has to come before the bundler reads the option, and the options are
        // scoped per case because the 3 of the first case would otherwise remain in force.
        AmbulaOptions::getOption<int>(L"ChunkBundler_MinObservationsPerTarget", c.minimum);
        const Exposed bundler(terms.pointers(), lineVariables(), "{}", chunks, false);
        EXPECT_EQ(bundler.getTargetsForChunks(), c.expected) << c.minimum;
    }
    // The default is 3, and the first reader stores it.
    ambula_test::ScopedAmbulaOptions options;
    const Exposed bundler(terms.pointers(), lineVariables(), "{}", chunks, false);
    EXPECT_EQ(bundler.getTargetsForChunks(), cases.front().expected);
    // Getting 3 back instead of the 99 passed proves that the bundler had already stored its
    // default.
    EXPECT_EQ(AmbulaOptions::getOption<int>(L"ChunkBundler_MinObservationsPerTarget", 99), 3);
}

TEST(ChunkBasedBundler, MeasurementCountsByTermsOrByOccupiedCells) {
    Terms terms;
    // Scanner observations of plane 0 at 1.5 s, 2 s, 2.5 s and 30 s; one by another device.
    terms.add({ticks(1.5)}, Device::Quibo, TargetType::Plane, 0);
    terms.add({ticks(2.0)}, Device::Quibo, TargetType::Plane, 0);
    // One term with two times. Only 2.5 s falls into the window used below, and the term counts
    // once.
    terms.add({ticks(2.5), ticks(60.0)}, Device::Quibo, TargetType::Plane, 0);
    terms.add({ticks(30.0)}, Device::Quibo, TargetType::Plane, 0);
    terms.add({ticks(2.2)}, Device::Hokuyo, TargetType::Plane, 0);
    const Exposed bundler(terms.pointers(), lineVariables(), "{}", {{0, {0, ticks(40.0)}}}, false);
    const std::vector<TimeWindow> early{{0, ticks(10.0)}};
    // A null cell size counts terms: those at 1.5 s, 2 s and 2.5 s lie in the first 10 s, the one
    // at 30 s does not, and the one at 2.2 s belongs to another device.
    EXPECT_EQ(bundler.getTargetMeasurementsCount(early, TargetType::Plane, 0, nullptr), 3u);

    // With cells: the border nodes 1 s, 2 s and 3 s (x = 1, 2, 3 on the test motion); the
    // observation at 60 s lies outside the window and outside the run.
    const double small = 0.5, large = 100.0;
    // This 3 counts occupied cells, not terms, and equals the count above only by the choice of
    // numbers: x = 1, 2 and 3 fall into separate cells of 0.5, but share a single cell of 100.
    EXPECT_EQ(bundler.getTargetMeasurementsCount(early, TargetType::Plane, 0, &small), 3u);
    EXPECT_EQ(bundler.getTargetMeasurementsCount(early, TargetType::Plane, 0, &large), 1u);

    // EXPECT_THROW looks at the type alone, so the inner handler compares the text and rethrows
    // for the outer check. The text is a fixed one, whereas what std::map::at says differs between
    // standard libraries.
    EXPECT_THROW(
        {
            try {
                bundler.getTargetMeasurementsCount(early, TargetType::Sphere, 0, nullptr);
            } catch (const std::out_of_range& e) {
                EXPECT_STREQ(e.what(), "invalid map<K, T> key");
                throw;
            }
        },
        std::out_of_range);
    // Here the type is known and just the id is missing; above, no term has the type at all. Both
    // lookups fail with the same exception type.
    EXPECT_THROW(bundler.getTargetMeasurementsCount(early, TargetType::Plane, 7, nullptr), std::out_of_range);
}

TEST(ChunkBasedBundler, ClassificationSeparatesATargetsFirstRunOfChunksFromItsReturn) {
    // Four chunks of 10; plane 7 is first seen in chunks 0 and 1 and comes back in chunk 3.
    const Chunks chunks{{0, {0, 10}}, {10, {10, 20}}, {20, {20, 30}}, {30, {30, 40}}};
    Terms terms;
    struct Expected {
        const BundlerCostFunction* term;
        int value;  // -1: no entry
    };
    // A 0 marks a term in the first unbroken run of chunks that see its target, a 1 a term after a
    // gap, and a 2 an untargeted term in no chunk; a term with a target but no chunk gets no
    // entry. Plane 7 is absent from chunk 2, so 35 in chunk 3 gives 1. Sphere 7 at 25 is that
    // target's own first sighting and gives 0.
    const std::vector<Expected> table = {
        {terms.add({5}, Device::Quibo, TargetType::Plane, 7), 0},
        {terms.add({15, 35}, Device::Quibo, TargetType::Plane, 7), 0},  // the earliest time decides
        {terms.add({35}, Device::Quibo, TargetType::Plane, 7), 1},
        {terms.add({45}, Device::Quibo, TargetType::Plane, 7), -1},  // in no chunk
        {terms.add({}, Device::None, TargetType::Plane, 8), -1},     // no times
        {terms.add({25}, Device::Quibo, TargetType::Sphere, 7), 0},  // another target of the same id
        // Terms without a target share one target: first seen in chunk 0, back in chunk 2.
        {terms.add({1, 2}, Device::None, TargetType::None, -1), 0},
        {terms.add({22}, Device::None, TargetType::None, -1), 1},
        {terms.add({-1}, Device::ExternalReference, TargetType::None, -1), 2},
        {terms.add({}, Device::None, TargetType::None, -1), 2},  // no times: in no chunk
    };
    // The table adds its terms while it is being initialised, so pointers() has to be called after
    // it.
    const ChunkBundling::Classification classes = ChunkBundling::classifyCostFunctions(terms.pointers(), chunks);
    for (std::size_t i = 0; i < table.size(); ++i) {
        const auto found = classes.find(table[i].term);
        EXPECT_EQ(found == classes.end() ? -1 : found->second, table[i].value) << "row " << i;
    }
    // Ten terms less the two without an entry.
    EXPECT_EQ(classes.size(), 8u);
}

TEST(ChunkBasedBundler, TermsAreIndexedByTargetAndTargetsUnite) {
    Terms terms;
    const auto* a = terms.add({1}, Device::Quibo, TargetType::Plane, 2);
    const auto* b = terms.add({2}, Device::Quibo, TargetType::Plane, 2);
    const auto* c = terms.add({3}, Device::None, TargetType::None, -1);
    // Terms without a target are indexed too, under None and -1, as if they shared one target. The
    // terms of a target form a set of pointers, so their order carries no meaning.
    const ChunkBundling::CostFunctionsByTarget index = ChunkBundling::indexCostFunctionsByTarget(terms.pointers());
    EXPECT_EQ(index.at(TargetType::Plane).at(2), (std::set<const BundlerCostFunction*>{a, b}));
    EXPECT_EQ(index.at(TargetType::None).at(-1), (std::set<const BundlerCostFunction*>{c}));

    TargetIds into{{TargetType::Plane, {1}}};
    // The second argument is changed in place: id 1, present on both sides, stays single, id 3
    // joins it, and the type Sphere is created.
    ChunkBundling::uniteTargets({{TargetType::Plane, {1, 3}}, {TargetType::Sphere, {0}}}, into);
    EXPECT_EQ(into, (TargetIds{{TargetType::Plane, {1, 3}}, {TargetType::Sphere, {0}}}));
}

TEST(ChunkBasedBundler, TransformVariablesMovesNodesAndTargetsRigidly) {
    BundlerVariables v = lineVariables(4.0);
    const Eigen::Vector3d normal = Eigen::Vector3d(0.3, -0.4, 0.8).normalized();
    // A plane is a unit normal n and a distance d with n . p = d, so 2.5 * normal is a point on
    // this one. The expected distance after the move is worked out from that point.
    v.planes[0] = Eigen::Vector4d(normal.x(), normal.y(), normal.z(), 2.5);
    v.planes[1] = Eigen::Vector4d(0, 0, 1, 0);  // through the origin
    SphereParameters<double> sphere;
    sphere.center = Eigen::Vector3d(1, 2, 3);
    sphere.radius = 0.25;
    sphere.constantRadius = true;
    v.spheres[0] = sphere;
    v.deviceParameters[Device::Hokuyo] = {9.81};
    const BundlerVariables before = v;

    // The identity changes nothing.
    ChunkBundling::transformVariables(v, TrafoT<double>());
    for (const auto& [t, pose] : before.nodes) EXPECT_TRUE(ambula_test::samePose(v.nodes.at(t), pose)) << t;
    EXPECT_LT((v.planes.at(0) - before.planes.at(0)).norm(), 1e-15);
    EXPECT_EQ(v.spheres.at(0).center, sphere.center);

    // A rigid move: nodes are composed after it, planes and spheres carried along,
    // device values stay.
    const TrafoT<double> T(Eigen::Vector3d(0.5, -1.0, 2.0),
                           Eigen::Quaterniond(Eigen::AngleAxisd(0.4, Eigen::Vector3d(1, 2, 3).normalized())), true);
    ChunkBundling::transformVariables(v, T);
    for (const auto& [t, pose] : before.nodes)
        EXPECT_LT(ambula_test::poseDistance(v.nodes.at(t), T * pose), 1e-14) << t;
    const Eigen::Vector3d movedNormal = T.rotation * normal;
    EXPECT_LT((v.planes.at(0).head<3>() - movedNormal).norm(), 1e-14);
    // The known point of the plane is carried along by T, and its component along the turned
    // normal is the new distance. This equals 2.5 plus the part of the translation that lies along
    // that normal.
    EXPECT_NEAR(v.planes.at(0)[3], movedNormal.dot(T * Eigen::Vector3d(2.5 * normal)), 1e-14);
    // With d = 0 the known point is the origin, which T takes to its translation, so only the
    // product of turned normal and translation remains.
    EXPECT_NEAR(v.planes.at(1)[3], (T.rotation * Eigen::Vector3d::UnitZ()).dot(T.translation), 1e-14);
    EXPECT_LT((v.spheres.at(0).center - T * sphere.center).norm(), 1e-14);
    EXPECT_EQ(v.spheres.at(0).radius, 0.25);
    EXPECT_TRUE(v.spheres.at(0).constantRadius);
    EXPECT_TRUE(ambula_test::samePose(v.deviceTrafos.at(Device::Quibo), before.deviceTrafos.at(Device::Quibo)));
    EXPECT_EQ(v.deviceParameters, before.deviceParameters);

    // A pure translation moves a plane through the origin to d = n . t.
    BundlerVariables shifted = before;
    // Starts again from the untouched copy, since v has already been moved.
    ChunkBundling::transformVariables(shifted,
                                      TrafoT<double>(Eigen::Vector3d(1, 2, 3), Eigen::Quaterniond::Identity(), true));
    // Compared exactly: the identity leaves the normal at (0, 0, 1), and its product with (1, 2,
    // 3) is 3 without rounding.
    EXPECT_EQ(shifted.planes.at(1), Eigen::Vector4d(0, 0, 1, 3));
}

TEST(ChunkBasedBundler, TransformVariablesRefusesPackedVariablesAndSetsOfTargets) {
    BundlerVariables packed = lineVariables(4.0);
    packed.packLoopClosingNodes({0, ticks(2.0)});
    // Kept apart from the variables packed above, so that each case meets just one of the two
    // conditions and reaches its own message.
    BundlerVariables withSets = lineVariables(4.0);
    withSets.planes[0] = Eigen::Vector4d(0, 0, 1, 1);
    withSets.packSetsOfTargets({{{TargetType::Plane, {0}}}});
    const std::vector<std::pair<BundlerVariables*, std::string>> cases = {
        {&packed, "Expected to be called in non-loop-closing mode."},
        {&withSets, "Expected to be called without sets of targets."},
    };
    for (const auto& [variables, message] : cases) {
        // Even the identity is refused, so the refusal does not depend on whether the transform
        // would move anything.
        const auto e =
            ambula_test::captureInternalError([&] { ChunkBundling::transformVariables(*variables, TrafoT<double>()); });
        EXPECT_EQ(e.getDesc().toUtf8(), message);
        // The reported name carries the anonymous-namespace prefix, although the function is
        // called here through ChunkBundling.
        EXPECT_EQ(e.getFunction().toUtf8(), "`anonymous-namespace'::transformVariables");
        EXPECT_EQ(e.getFile().toUtf8(), "ChunkBasedBundler");
    }
}

TEST(ChunkBasedBundler, SolvedChunksKeepTheNodesTheirMergeReads) {
    // Nodes every second from 0 to 40 s, a stop from 10.5 to 13.5 s collapsed into one node.
    const BundlerVariables whole(ambula_test::makeTrajectoryData(0.0, 40.0, 1.0),
                                 ambula_test::makeAnchors({{10.5, 13.5}}), 1.0);
    struct Case {
        const char* what;
        double key, start, end;
        bool trims;  // whether nodes are left out at all
    };
    // The merge takes over the nodes from the key up to the window's end, but placing the key
    // needs its neighbours too. For the key 20.5 and the window [18, 25) these are nodes 21 to 24,
    // and also node 20, which lies before the key. The last row shows that trimming goes by the
    // window and not by the bare need: node 0 stays although a merge from 1.5 does not read it.
    const std::vector<Case> cases = {
        {"key inside the window, between nodes", 20.5, 18.0, 25.0, true},
        {"key on the window's first node", 20.0, 20.0, 25.0, true},
        {"no node between the key and the window's end", 24.5, 18.0, 24.7, true},
        {"key before the window's start", 17.5, 18.3, 25.0, true},
        {"key inside the stop", 12.0, 9.0, 20.0, true},
        {"window ending inside the stop", 5.5, 4.0, 12.0, true},
        {"window starting inside the stop", 15.0, 11.0, 22.0, true},
        {"window past the run's end", 35.0, 30.0, 50.0, true},
        {"key on the last node", 40.0, 38.0, 41.0, true},
        {"window over the whole run", 1.5, -5.0, 45.0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int64 key = ticks(c.key);
        const TimeWindow window(ticks(c.start), ticks(c.end));
        BundlerVariables full = whole;
        BundlerVariables kept = whole;
        // Trims the map in place. The rest of kept remains as in whole, so differences found below
        // come from the missing nodes alone.
        ChunkBundling::keepNodesForMerge(kept.nodes, key, window);
        EXPECT_EQ(kept.nodes.size() < full.nodes.size(), c.trims);

        // Every node the merge takes over stays, unchanged.
        for (const auto& [t, pose] : full.nodes)
            if (key <= t && t < window.end) {
                // An assertion, because at() on the next line would throw for a missing node.
                ASSERT_EQ(kept.nodes.count(t), 1u) << t;
                EXPECT_TRUE(ambula_test::samePose(kept.nodes.at(t), pose)) << t;
            }
        for (const auto& [t, pose] : kept.nodes) EXPECT_EQ(full.nodes.count(t), 1u) << t;

        // The key is placed on the same nodes, and the alignment node is there.
        const BundlerVariables::InterpolationVariables a = full.getInterpolationVariables(key);
        const BundlerVariables::InterpolationVariables b = kept.getInterpolationVariables(key);
        EXPECT_EQ(a.valid, b.valid);
        EXPECT_EQ(a.anchor, b.anchor);
        EXPECT_EQ(a.time, b.time);
        EXPECT_EQ(a.lower.time, b.lower.time);
        EXPECT_EQ(a.upper.time, b.upper.time);
        // A key inside a stop hangs on the stop's single node, any other key on its lower
        // neighbour. An invalid placement offers no node to look up.
        if (b.valid) {
            EXPECT_EQ(kept.nodes.count(b.anchor ? b.time : b.lower.time), 1u);
        }
    }
}

// The nodes a merge frees against the rule applied node by node over every observation, on
// random runs: nodes with gaps, stops (end times that are no node, representing times that
// are no end time), overlapping windows and windows with gaps between them, observations of
// current and other targets anywhere, inside the merged windows too.
TEST(ChunkBasedBundler, MergeFreeNodesFollowTheRuleNodeByNode) {
    std::mt19937 rng(11);
    // Both bounds are inclusive. The fixed seed repeats the same sequence of engine values in each
    // run.
    const auto uniform = [&rng](int64 lo, int64 hi) { return std::uniform_int_distribution<int64>(lo, hi)(rng); };
    for (int trial = 0; trial < 60; ++trial) {
        std::map<int64, TrafoT<double>> nodes;
        for (int64 t = 0; t < 400; t += uniform(1, 6)) nodes[t] = TrafoT<double>();
        std::set<int64> ends;
        for (const auto& entry : nodes) ends.insert(entry.first);
        for (int stop = 0; stop < 3; ++stop) {
            const int64 start = uniform(0, 380);
            const int64 end = start + uniform(1, 15);
            ends.insert(start);
            ends.insert(end);
            // Erases one random time within the stop, possibly the start or end just inserted,
            // possibly a time that is not in the set. If a stop from 100 to 110 loses 104 and a
            // node sits there, that node remains in nodes but is no longer an end time.
            ends.erase(uniform(start, end));
        }
        std::vector<TimeWindow> windows;
        for (int64 start = uniform(-5, 20); start < 360 && windows.size() < 6;) {
            const int64 end = start + uniform(20, 90);
            windows.emplace_back(start, end);
            // The next window begins at most 15 before this one ends, and a window is at least 20
            // long, so the starts rise by at least 5 and the windows stay in temporal order.
            start = end + uniform(-15, 10);  // overlaps, and gaps now and then
        }
        if (windows.size() < 2) continue;
        std::vector<ChunkBundling::TargetObservation> observations;
        // Times run from -10 to 420, beyond the nodes on both sides. Ids run from 0 to 4, of which
        // the current targets hold two per type, so both current and foreign targets occur.
        for (int i = 0; i < 120; ++i)
            observations.push_back({uniform(-10, 420), trial % 2 ? TargetType::Plane : TargetType::Sphere,
                                    static_cast<int>(uniform(0, 4))});
        // mergeFreeNodes receives the observations in time order; the reference rule below gives
        // the same result in any order.
        std::stable_sort(observations.begin(), observations.end(),
                         [](const auto& a, const auto& b) { return a.time < b.time; });
        const TargetIds current{{TargetType::Plane, {1, 3}}, {TargetType::Sphere, {0, 2}}};
        // The overlap is passed in seconds, so 0 to 8 integer units are divided by the units of
        // one second to keep the margin on the scale of the node spacing.
        const double overlap =
            static_cast<double>(uniform(0, 8)) / static_cast<double>(TimeConversion::convertToIntegerTime(1.0));
        const TimeWindow& currentWindow = windows.back();

        // The rule, node by node.
        const auto inAny = [](const std::vector<TimeWindow>& list, int64 t) {
            return std::any_of(list.begin(), list.end(),
                               [t](const TimeWindow& w) { return w.start <= t && t < w.end; });
        };
        // All windows but the last. Their nodes count as merged already, while the last window is
        // the one being merged.
        const std::vector<TimeWindow> before(windows.begin(), std::prev(windows.end()));
        std::set<int64> bounding;
        for (const auto& o : observations) {
            if (!inAny(windows, o.time) || !current.at(o.type).count(o.id)) continue;
            // Finds the first end time at or after the observation and marks it if another end
            // time lies before it. With end times 4 and 9, an observation at 6 or at 9 marks 9,
            // one at 4 marks nothing when 4 is the first, and one past the last end time marks
            // nothing either.
            const auto e = ends.lower_bound(o.time);
            if (e != ends.end() && e != ends.begin()) bounding.insert(*e);
        }
        // Taken from the conversion instead of the integer drawn above, since dividing and
        // converting back need not return exactly that integer.
        const int64 margin = TimeConversion::convertToIntegerTime(overlap);
        std::vector<int64> expected;
        for (const auto& [t, pose] : nodes) {
            // The margin widens the half-open window on both sides: [100, 150) with a margin of 8
            // covers 92 up to, but not including, 158.
            const bool inWindow = currentWindow.start - margin <= t && t < currentWindow.end + margin;
            // An earlier window overrules both reasons to free a node, so nodes in the overlap
            // with it stay fixed. A marked end time that is no node drops out here, because only
            // nodes are visited.
            if ((bounding.count(t) || inWindow) && !inAny(before, t)) expected.push_back(t);
        }
        // Compared as a vector, so the result must also be in ascending time order, as the walk
        // over the map yields it.
        EXPECT_EQ(ChunkBundling::mergeFreeNodes(windows, current, currentWindow, overlap, ends, observations, nodes),
                  expected)
            << "trial " << trial;
    }
}
