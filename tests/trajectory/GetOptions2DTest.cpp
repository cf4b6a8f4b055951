/*
 * Checks the JSON option document that getOptions2D builds from the bound mapping service and the
 * host's options. A test first opens a ScopedAmbulaOptions, sets the options it needs, binds a
 * service and only then asks for the document, since both are read during that call. The real
 * engine supplies genuine defaults for the value tests, while the recording engine lets the
 * refusal test script a mapper name and a rejection. Results are parsed and read by JSON pointer,
 * or compared as text where the exact form matters.
 */
#include "ambula/trajectory/TrajectoryCalculator2D.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "FrameworkSupport.h"
#include "RecordingEngine.h"
#include "ScratchFolder.h"
#include "TestSupport.h"
#include "engine/SlamService.h"
#include "mapping/Mapper.h"
#include "mapping/testing/ScopedService.h"

namespace {

using nlohmann::json;

// Starts with a slash because it is the front part of a JSON pointer; further members are appended
// to it.
const char* const kTB = "/TrajectoryBuilder/trajectoryBuilder2dOptions";

void setOption(const char* key, bool value) { AmbulaOptions::getOption<bool>(Kv_1_1::String(key), value); }
// Pass a std::string, not a bare literal: a `const char*` converts to bool more readily than to
// std::string and would silently pick the overload above.
void setOption(const char* key, const std::string& value) {
    AmbulaOptions::getOption<Kv_1_1::String>(Kv_1_1::String(key), Kv_1_1::String(value.c_str()));
}

// Throws when a member is missing, so a wrong path fails the test instead of yielding null.
json at(const json& d, const std::string& path) { return d.at(json::json_pointer(path)); }

TEST(GetOptions2D, WritesTheLibrarysValuesWithTheirJsonTypes) {
    const ambula_test::ScopedAmbulaOptions options;
    const mapping::testing::ScopedService bound(mapping::engine::slamService());
    const std::string text = Ux::Ambula::getOptions2D();
    const json d = json::parse(text);
    // Parsing keeps object members sorted by key, so equality also pins their order in the text.
    EXPECT_EQ(text, d.dump());  // compact
    const std::string tb = kTB;
    EXPECT_TRUE(at(d, tb + "/submapsOptions/gridOptions2d/resolution").is_number_float());
    EXPECT_EQ(at(d, tb + "/submapsOptions/gridOptions2d/resolution"), 0.05);
    // The JSON library treats 12 and 12.0 as equal, so comparing values can't reveal the number's
    // type. That is why the type and the text are checked as well.
    const json iterations = at(d, tb + "/ceresScanMatcherOptions/ceresSolverOptions/maxNumIterations");
    EXPECT_TRUE(iterations.is_number_integer());  // written 12, not 12.0
    EXPECT_NE(text.find("\"maxNumIterations\":12"), std::string::npos);
    // Needed beside the search before it, which would also find "12.0" because it matches the
    // beginning.
    EXPECT_EQ(text.find("\"maxNumIterations\":12."), std::string::npos);
    EXPECT_NE(text.find("\"resolution\":0.05"), std::string::npos);
    EXPECT_EQ(iterations, 12);
    EXPECT_EQ(at(d, tb + "/ceresScanMatcherOptions/translationWeight"), 1.0);
    EXPECT_EQ(at(d, tb + "/calculateTrackingHealth"), true);
    EXPECT_EQ(at(d, "/Mapping/poseGraphOptions/constraintBuilderOptions/samplingRatio"), 0.4);
    EXPECT_EQ(at(d,
                 "/Mapping/poseGraphOptions/constraintBuilderOptions/ceresScanMatcherOptions/ceresSolverOptions/"
                 "maxNumIterations"),
              12);
    EXPECT_EQ(at(d, tb + "/adaptiveVoxelFilterOptions/minNumPoints"), 300);
    const json threads = at(d, "/Mapping/numBackgroundThreads");
    EXPECT_TRUE(threads.is_number_unsigned());  // a whole number without sign
    // hardware_concurrency() may return 0 when the count is unknown, and the document must then
    // still ask for one thread.
    EXPECT_EQ(threads.get<unsigned>(), std::max(1u, std::thread::hardware_concurrency()));
    // The engine accepts it and makes a mapper of it.
    EXPECT_TRUE(mapping::Mapper::checkOptions(text));
    EXPECT_NO_THROW(mapping::Mapper(text, nullptr));
}

TEST(GetOptions2D, FastTrajectoryChoosesTheMotionFilterValues) {
    const json defaults = json::parse(mapping::engine::slamService()->defaultOptions("2D"));
    const std::string mf = std::string(kTB) + "/motionFilterOptions";
    // Options and binding are made anew in each round, so the fast setting of one round is not
    // left in place for the other.
    for (const bool fast : {false, true}) {
        const ambula_test::ScopedAmbulaOptions options;
        setOption("Fast2DTrajectory", fast);
        const mapping::testing::ScopedService bound(mapping::engine::slamService());
        const json d = json::parse(Ux::Ambula::getOptions2D());
        // The fast mode sets 0.2 m and 3 degrees; otherwise the engine's own defaults stay.
        EXPECT_EQ(at(d, mf + "/maxDistanceMeters"), fast ? json(0.2) : at(defaults, mf + "/maxDistanceMeters"));
        EXPECT_EQ(at(d, mf + "/maxAngleRadians"),
                  fast ? json(0.05235987755982989) : at(defaults, mf + "/maxAngleRadians"));
        // The interpolation limits are written in both modes: 0.1 m and 2 degrees when fast, 0.01
        // m and 1 degree otherwise.
        EXPECT_EQ(at(d, mf + "/maxInterpolatedDistanceMeters"), fast ? 0.1 : 0.01);
        EXPECT_EQ(at(d, mf + "/maxInterpolatedAngleRadians"), fast ? 0.03490658503988659 : 0.0017453292519943296);
    }
}

TEST(GetOptions2D, TheHostsSectionWinsOverTheLibrarysValues) {
    const ambula_test::ScopedAmbulaOptions options;
    // The section names just two members, nested as in the full document. The resolution of 0.1
    // displaces the 0.05 that the first test finds without a section.
    setOption("D2", std::string(
                        R"({"TrajectoryBuilder":{"trajectoryBuilder2dOptions":{"submapsOptions":)"
                        R"({"gridOptions2d":{"resolution":0.1}},"motionFilterOptions":{"maxDistanceMeters":0.3}}}})"));
    const mapping::testing::ScopedService bound(mapping::engine::slamService());
    const json d = json::parse(Ux::Ambula::getOptions2D());
    EXPECT_EQ(at(d, std::string(kTB) + "/submapsOptions/gridOptions2d/resolution"), 0.1);
    EXPECT_EQ(at(d, std::string(kTB) + "/motionFilterOptions/maxDistanceMeters"), 0.3);
}

TEST(GetOptions2D, RefusesAMissingServiceAnUnknownMapperAndARejectedDocument) {
    const ambula_test::ScopedAmbulaOptions options;
    {
        // Bound in a block of its own, so the null service is gone before the recording engine is
        // bound.
        const mapping::testing::ScopedService none(nullptr);
        const auto e = ambula_test::captureInternalError([] { Ux::Ambula::getOptions2D(); });
        EXPECT_EQ(ambula_test::utf8(e.getDesc()), "No mapping service available.");
        EXPECT_EQ(ambula_test::utf8(e.getFunction()), "Ux::Ambula::getOptions2D");
        EXPECT_EQ(ambula_test::utf8(e.getFile()), "TrajectoryCalculator2D");
    }
    auto engine = std::make_shared<ambula_test::RecordingService>();
    const mapping::testing::ScopedService bound(engine);
    // The name must match exactly, as one extra "!" is refused. The message quotes it with JSON
    // escapes: a quote mark becomes \" and a backslash becomes \\.
    for (const auto& [name, expected] : std::vector<std::pair<std::string, std::string>>{
             {"Cartographer-Master!", R"(Mapper not known: "Cartographer-Master!")"},
             {"Carto\"gr\\apher", R"(Mapper not known: "Carto\"gr\\apher")"},
             {"", R"(Mapper not known: "")"}}) {
        engine->script().name = name;
        EXPECT_INTERNAL_ERROR(Ux::Ambula::getOptions2D(), expected);
    }
    engine->script().name = "Cartographer-Master";
    engine->script().optionsAccepted = false;
    const ambula_test::ScratchFolder folder("options2d");
    setOption("PoseGraphOutputFolder", folder.path().string());
    EXPECT_INTERNAL_ERROR(Ux::Ambula::getOptions2D(), "Invalid options provided.");
    // The folder exists, so the missing file is due to the rejection: the document is written only
    // after the engine has accepted it.
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "Options2D.json"));
}

TEST(GetOptions2D, LeavesTheDocumentInTheOutputFolderOnlyWhenItExists) {
    // Declared outside both blocks, so the folder lasts through them and is removed at the end.
    const ambula_test::ScratchFolder folder("options2d");
    {
        const ambula_test::ScopedAmbulaOptions options;
        setOption("PoseGraphOutputFolder", folder.path().string());
        const mapping::testing::ScopedService bound(mapping::engine::slamService());
        const std::string text = Ux::Ambula::getOptions2D();
        std::ifstream in(folder.path() / "Options2D.json");
        std::stringstream written;
        // Copies the file byte for byte, line breaks included, so an added final newline would
        // show up in the comparison.
        written << in.rdbuf();
        EXPECT_EQ(written.str(), text);  // the same compact text, no final line break
    }
    {
        const ambula_test::ScopedAmbulaOptions options;
        setOption("PoseGraphOutputFolder", (folder.path() / "missing").string());
        const mapping::testing::ScopedService bound(mapping::engine::slamService());
        EXPECT_NO_THROW(Ux::Ambula::getOptions2D());
        // A missing output folder is neither an error nor created on demand.
        EXPECT_FALSE(std::filesystem::exists(folder.path() / "missing"));
    }
}

}  // namespace
