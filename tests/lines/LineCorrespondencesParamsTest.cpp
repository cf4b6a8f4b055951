/*
 * Checks the parameter classes of the line correspondences against a table of their attributes,
 * tokens and default values. classRows() holds that table; createByName() makes initialised
 * objects through the class registry, and changeEverything() moves their values away from the
 * defaults, so that copies and stored forms can be told from fresh objects. The tests cover
 * lookups, inheritance, duplicates, text and JSON storage, observers and use from several threads.
 * The class statics are shared between the tests, and the fixture sets them up before each one
 * because some tests clear them.
 */
#include "ambula/lines/LineCorrespondencesParams.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <json/json.h>

#include "FrameworkSupport.h"
#include "kv/ClassRegistry.h"
#include "ux/Exceptions.h"
#include "ux/ModelFormat.h"

namespace {

using namespace Ux::Ambula;
using Kv_1_1::String;
using Kv_1_1::BaseNode;
using Base = LineCorrespondences_SpatialLinesCorrespCreationBaseParameters;
using Standard = LineCorrespondences_SpatialLinesCorrespCreationParameters;
using ZTranslation = LineCorrespondences_SpatialLinesCorrespZTranslationCreationParameters;

// One expected attribute. Integer defaults are held as double too and cast back to int for the
// comparison, which is exact for the small numbers used.
struct AttrRow {
    unsigned token;
    const char* name;
    bool isDouble;
    double defaultValue;
};

// One expected class. own lists just the attributes the class declares itself, while endToken
// counts inherited ones too: it is the token after the last attribute, 15 for a variant with 11
// inherited and 3 own attributes.
struct ClassRow {
    const char* name;
    unsigned endToken;
    const Ux::AttrDefinition* (*definitions)();
    std::vector<AttrRow> own;
};

// The declared attributes of every class, in load order, as the class tables state them.
const std::vector<ClassRow>& classRows() {
    // Built once, on the first call; rowOf() hands out references into it. Tokens start at 1 and
    // run on through inheritance: the base ends with 11, so both variants start at 12 and use the
    // same numbers for different attributes.
    static const std::vector<ClassRow> rows{
        {"LineCorrespondences_ColCorrespondParams",
         4,
         &LineCorrespondences_ColCorrespondParams::attrDefs,
         {
             {1, "AcceptAngle", true, 0.01},
             {2, "AcceptDistCorresp", true, 0.005},
             {3, "AcceptDistAntiCorresp", true, 0.05},
         }},
        {"LineCorrespondences_ConvertToBaseLineParams",
         3,
         &LineCorrespondences_ConvertToBaseLineParams::attrDefs,
         {
             {1, "AcceptRadius", true, 0.0000001},
             {2, "AcceptAngle", true, 0.00001},
         }},
        {"LineCorrespondences_FeatureAntiCorrespondParams",
         5,
         &LineCorrespondences_FeatureAntiCorrespondParams::attrDefs,
         {
             {1, "MaxBreakCount", false, 4},
             {2, "NormalAcc", true, 5.0},
             {3, "DeltaT", true, 0.04},
             {4, "DistPlanes", true, 0.02},
         }},
        {"LineCorrespondences_FindFeaturesBasedOnLineImageParams",
         10,
         &LineCorrespondences_FindFeaturesBasedOnLineImageParams::attrDefs,
         {
             {1, "ObservationAngleThresholdDeg", true, 75.0},
             {2, "NrLinesNotEnough", false, 5},
             {3, "AnglSimlNorm", true, 5.0},
             {4, "MaxMatchesNotEnough", false, 5},
             {5, "MaxLinesNotEnough", false, 5},
             {6, "RansacDistanceThresh", true, 0.01},
             {7, "RansacNormalAngleThresh", true, 88.0},
             {8, "RansacNumIterations", false, 20},
             {9, "MaxColsNotEnough", false, 3},
         }},
        {"LineCorrespondences_QboLinesToTargetCorrespParams",
         6,
         &LineCorrespondences_QboLinesToTargetCorrespParams::attrDefs,
         {
             {1, "AnglNormUncertainty", true, 1.0},
             {2, "AnglCheckParallel", true, 3.0},
             {3, "AnglParaToPlane", true, 80.0},
             {4, "DistLinePlane", true, 0.04},
             {5, "OverlapFactor", true, 0.2},
         }},
        {"LineCorrespondences_QuiboFeatParams",
         5,
         &LineCorrespondences_QuiboFeatParams::attrDefs,
         {
             {1, "AcceptAngle", true, 1.0},
             {2, "AcceptDist", true, 0.005},
             {3, "DeltaT", true, 0.1},
             {4, "MinBlocksize", false, 3},
         }},
        {"LineCorrespondences_HokLinesToTargetCorrespParams",
         10,
         &LineCorrespondences_HokLinesToTargetCorrespParams::attrDefs,
         {
             {1, "NormalAngleTol", true, 10.0},
             {2, "SharpAngleTol", true, 2.0},
             {3, "DistEndPtsPlane", true, 0.1},
             {4, "CheckZDegen", true, 0.05},
             {5, "MaxDist", true, 0.1},
             {6, "OverlapFactor", true, 0.2},
             {7, "LargeOverlapFactor", true, 0.4},
             {8, "DistLargeOverlapFac", true, 5.0},
             {9, "DistAcc", true, 0.01},
         }},
        {"LineCorrespondences_IntersectParams",
         4,
         &LineCorrespondences_IntersectParams::attrDefs,
         {
             {1, "TolAngle", true, 10.0},
             {2, "TolDist", true, 0.1},
             {3, "MinTemporalDistance", true, 1.0},
         }},
        {"LineCorrespondences_TargetsFromFeaturesParams",
         8,
         &LineCorrespondences_TargetsFromFeaturesParams::attrDefs,
         {
             {1, "InPlainDistFailLimit", true, 3.0},
             {2, "InPlainDistMaybeLimit", true, 1.5},
             {3, "PtToPlaneDistFailLimit", true, 1.0},
             {4, "PtToPlaneDistMaybeLimit", true, 0.2},
             {5, "OverlapFailLimit", true, 0.16000000000000003},
             {6, "OverlapMaybeLimit", true, 1.0},
             {7, "RayOverlap", true, 0.25},
         }},
        {"LineCorrespondences_TemporarySplitOfFeatureParams",
         7,
         &LineCorrespondences_TemporarySplitOfFeatureParams::attrDefs,
         {
             {1, "TimeThreshold", true, 0.5},
             {2, "MaxNumberUnsuccesfulAttempts", false, 4},
             {3, "MinNumLinesInPlane", false, 4},
             {4, "RansacDistanceThresh", true, 0.01},
             {5, "RansacNormalAngleThresh", true, 88.0},
             {6, "RansacNumIterations", false, 20},
         }},
        {"LineCorrespondences_SpatialLinesCorrespCreationBaseParameters",
         12,
         &LineCorrespondences_SpatialLinesCorrespCreationBaseParameters::attrDefs,
         {
             {1, "ShiftLineForDuplication_zDir", true, 0.1},
             {2, "StatPrecision", true, 0.00001},
             {3, "NrRequCorrForExtractingFeat", false, 3},
             {4, "SubTargetSpatialResolution", true, 1.0},
             {5, "VoxelSize", true, 1.0},
             {6, "HokuyoWeight", true, 0.1},
             {7, "QuiboWeight", true, 1.0},
             {8, "GetPlaneFeatPopRes", true, 0.05},
             {9, "GetPlaneTargPopRes", true, 0.05},
             {10, "MaxNrScanLinesNotAccept", false, 3},
             {11, "MaxPlaneNormalCorrespondenceAngle", true, 3.0},
         }},
        {"LineCorrespondences_SpatialLinesCorrespCreationParameters",
         15,
         &LineCorrespondences_SpatialLinesCorrespCreationParameters::attrDefs,
         {
             {12, "NormalTolerance", true, 0.96},
             {13, "MaxDistance", true, 0.1},
             {14, "MinDeltaDist", true, 0.005},
         }},
        {"LineCorrespondences_SpatialLinesCorrespZTranslationCreationParameters",
         15,
         &LineCorrespondences_SpatialLinesCorrespZTranslationCreationParameters::attrDefs,
         {
             {12, "GlobalNormalDeg", true, 45.0},
             {13, "StrictNormalDeg", true, 25.0},
             {14, "MaxDistance", true, 1.5},
         }},
    };
    return rows;
}

const ClassRow& rowOf(const std::string& name) {
    for (const ClassRow& row : classRows())
        if (name == row.name) return row;
    // A misspelt name ends the test with an exception that carries the name.
    throw std::out_of_range(name);
}

std::string parentOf(const std::string& name) {
    // The two variants derive from the common base; the base and the child blocks derive straight
    // from AttrContainer.
    if (name == Standard::Class()->getName().toUtf8() || name == ZTranslation::Class()->getName().toUtf8())
        return Base::Class()->getName().toUtf8();
    return "Ux::AttrContainer";
}

// A fresh, initialised object of a registered class, created by name.
Kv_1_1::SmartPtr<Ux::AttrContainer> createByName(const std::string& name) {
    // dynamic_cast passes null on, so an unknown name, for which create() gives null, ends in the
    // same exception as a class that is no container.
    Kv_1_1::BaseNode* node = Kv_1_1::ClassRegistry::create(String(name.c_str()));
    auto* container = dynamic_cast<Ux::AttrContainer*>(node);
    if (container == nullptr) throw std::runtime_error("not creatable: " + name);
    // The smart pointer takes the object before init() runs. init() is needed because it creates
    // the attributes: without it getAttribute() gives null and the typed getters answer 0.
    Kv_1_1::SmartPtr<Ux::AttrContainer> held(container);
    container->init(BaseNode::CREATE_NEW, nullptr);
    return held;
}

double doubleValue(const Ux::AttrContainer& c, unsigned token) {
    // The cast isn't checked: the caller must pass the token of a double attribute of an
    // initialised object.
    return static_cast<const Ux::Attr<double>*>(c.getAttribute(token))->value();
}

// Copies the raw bits, so that two doubles can be compared exactly and a difference in the last
// place shows. memcpy is the defined way to do this; reading a double through an integer pointer
// isn't.
std::uint64_t bits(double v) {
    std::uint64_t b = 0;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

// Gives every attribute of an object and its child blocks a value different from its
// default and from every other attribute's, with digits that need all 17 to be exact.
void changeEverything(Ux::AttrContainer& c, double seed) {
    // With seed 0.3, the double with token 2 becomes 0.3 + 2 / 7, about 0.586, and an int with
    // token 3 becomes 3 + 100 + 3 = 106.
    c.attributeVisitor([&](unsigned token, const String&, Ux::Attribute& attribute) {
        if (auto* d = dynamic_cast<Ux::Attr<double>*>(&attribute)) d->setValue(seed + token / 7.0, nullptr, nullptr);
        else if (auto* i = dynamic_cast<Ux::Attr<int>*>(&attribute))
            i->setValue(static_cast<int>(seed * 10) + 100 + static_cast<int>(token), nullptr, nullptr);
        return true;
    });
    // Child blocks have the tokens 0 to 9. A null child is passed over, which ends the recursion
    // at blocks without children. The seed grows with the token: block 4 of an object with seed
    // 0.3 starts from 0.3 + 1 + 4 = 5.3.
    for (unsigned k = 0; k <= 9; ++k)
        if (Ux::AttrContainer* child = c.getField(k)) changeEverything(*child, seed + 1.0 + k);
}

class LineCorrespondencesParamsTest : public ::testing::Test {
protected:
    // Sets up the key tables and attribute maps, which a test that calls clearClassStatics() takes
    // away.
    void SetUp() override { Kv_1_1::ClassRegistry::initClassStatics(); }
    // As a member, the guard is constructed before SetUp() and destroyed after the test body.
    ambula_test::FrameworkStateGuard state;
};

TEST_F(LineCorrespondencesParamsTest, EveryClassHasItsRecordAttributesAndDefaults) {
    ASSERT_EQ(classRows().size(), 13u);
    for (const ClassRow& row : classRows()) {
        SCOPED_TRACE(row.name);
        const Kv_1_1::UxClass* record = Kv_1_1::ClassRegistry::find(String(row.name));
        // Stops here on a missing record, as the lines below read through the pointer.
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(record->getName().toUtf8(), row.name);
        ASSERT_NE(record->getParent(), nullptr);
        EXPECT_EQ(record->getParent()->getName().toUtf8(), parentOf(row.name));
        EXPECT_EQ(record->getVersion(), 0);

        const auto object = createByName(row.name);
        EXPECT_EQ(object->getClassType(), record);
        EXPECT_EQ(object->getName().toUtf8(), row.name);
        // The base and its two variants hold child blocks. The parent's name finds the variants,
        // the comparison with the base's own name finds the base.
        const bool hasChildren =
            parentOf(row.name) != "Ux::AttrContainer" || row.name == std::string(Base::Class()->getName().toUtf8());
        // Tokens start at 1, so the end token minus 1 is the number of attributes, inherited ones
        // included: 15 - 1 = 14 for a variant.
        EXPECT_EQ(object->getNumAttributes(), static_cast<int>(row.endToken) - 1);
        EXPECT_EQ(object->getLastFieldToken(), hasChildren ? 9 : -1);

        const Ux::AttrDefinition* defs = row.definitions();
        // The table holds the class's own attributes, so index 0 is token 1 in the base but token
        // 12 in a variant. Index and token must not be mixed up.
        for (std::size_t i = 0; i < row.own.size(); ++i) {
            const AttrRow& a = row.own[i];
            SCOPED_TRACE(a.name);
            EXPECT_EQ(defs[i].token, a.token);
            EXPECT_EQ(defs[i].name.toUtf8(), a.name);
            EXPECT_EQ(defs[i].type, a.isDouble ? 9u : 0u);
            EXPECT_EQ(defs[i].flags, 18u);
            // Compares addresses: the lookup must hand out the table's entry itself, not an equal
            // copy.
            EXPECT_EQ(object->getAttrDefinition(a.token), &defs[i]);
            EXPECT_EQ(object->getAttrToken(String(a.name)), a.token);
            EXPECT_EQ(object->getAttrName(a.token).toUtf8(), a.name);
            const Ux::Attribute* attribute = object->getAttribute(a.token);
            ASSERT_NE(attribute, nullptr);
            if (a.isDouble) {
                // The kind is asserted first because doubleValue() casts without a check.
                ASSERT_TRUE(attribute->isKindOf(Ux::Attr<double>::Class()));
                // Compared by bits, so a default that is off by the last place fails too.
                EXPECT_EQ(bits(doubleValue(*object, a.token)), bits(a.defaultValue));
            } else {
                ASSERT_TRUE(attribute->isKindOf(Ux::Attr<int>::Class()));
                EXPECT_EQ(static_cast<const Ux::Attr<int>*>(attribute)->value(), static_cast<int>(a.defaultValue));
            }
        }
        // The table closes with an entry that has the end token and an empty name. It marks the
        // end and must not be found as an attribute, so the lookup of its token gives null.
        const Ux::AttrDefinition& end = defs[row.own.size()];
        EXPECT_EQ(end.token, row.endToken);
        EXPECT_TRUE(end.name.isEmpty());
        EXPECT_EQ(end.type, 54u);
        EXPECT_EQ(end.flags, 1u);
        EXPECT_EQ(object->getAttrDefinition(row.endToken), nullptr);
    }
}

TEST_F(LineCorrespondencesParamsTest, VariantsInheritTheBaseAttributesAndChangeOneDefault) {
    struct Case {
        const char* name;
        double angle;
    };
    for (const Case& c : {Case{"LineCorrespondences_SpatialLinesCorrespCreationParameters", 3.0},
                          Case{"LineCorrespondences_SpatialLinesCorrespZTranslationCreationParameters", 10.0}}) {
        SCOPED_TRACE(c.name);
        const auto object = createByName(c.name);
        // Walks the base's rows on an object of the variant, so an inherited token or name that
        // shifts in a derived class shows up here.
        for (const AttrRow& a : rowOf("LineCorrespondences_SpatialLinesCorrespCreationBaseParameters").own) {
            EXPECT_EQ(object->getAttrToken(String(a.name)), a.token);
            EXPECT_EQ(object->getAttrName(a.token).toUtf8(), a.name);
            // Token 11 is the angle, the one inherited default that depends on the variant. The
            // table has the base's 3, so the expected number comes from the case.
            const double expected = a.token == 11 ? c.angle : a.defaultValue;
            if (a.isDouble) {
                EXPECT_EQ(doubleValue(*object, a.token), expected) << a.name;
            }
        }
    }
    // The typed getters must agree with the lookups by token above, for inherited and own
    // attributes and for a value inside a child block.
    ZTranslation z;
    z.init(BaseNode::CREATE_NEW, nullptr);
    EXPECT_EQ(z.MaxPlaneNormalCorrespondenceAngle(), 10.0);
    EXPECT_EQ(z.MaxDistance(), 1.5);
    EXPECT_EQ(z.GlobalNormalDeg(), 45.0);
    EXPECT_EQ(z.VoxelSize(), 1.0);
    ASSERT_NE(z.lineCorrespondences_IntersectParams(), nullptr);
    EXPECT_EQ(z.lineCorrespondences_IntersectParams()->TolAngle(), 10.0);
    Standard s;
    s.init(BaseNode::CREATE_NEW, nullptr);
    EXPECT_EQ(s.MaxPlaneNormalCorrespondenceAngle(), 3.0);
    EXPECT_EQ(s.NormalTolerance(), 0.96);
    EXPECT_EQ(s.MaxDistance(), 0.1);
    EXPECT_EQ(s.QuiboWeight(), 1.0);
    EXPECT_EQ(s.HokuyoWeight(), 0.1);
    EXPECT_EQ(s.getName().toUtf8(), "LineCorrespondences_SpatialLinesCorrespCreationParameters");
    // Derivation goes one way, from variant to base. The two variants are siblings, so code that
    // needs a Standard can't be given a ZTranslation.
    EXPECT_TRUE(z.getClassType()->isDerivedFrom(Base::Class()));
    EXPECT_FALSE(Base::Class()->isDerivedFrom(Standard::Class()));
    EXPECT_FALSE(z.getClassType()->isDerivedFrom(Standard::Class()));
}

TEST_F(LineCorrespondencesParamsTest, FieldTableNamesTheTenChildBlocks) {
    // The order matters: the position in this list is the field token expected for the block.
    const std::vector<std::string> classes{"QuiboFeatParams",
                                           "HokLinesToTargetCorrespParams",
                                           "QboLinesToTargetCorrespParams",
                                           "TargetsFromFeaturesParams",
                                           "IntersectParams",
                                           "TemporarySplitOfFeatureParams",
                                           "FindFeaturesBasedOnLineImageParams",
                                           "FeatureAntiCorrespondParams",
                                           "ColCorrespondParams",
                                           "ConvertToBaseLineParams"};
    const Ux::FieldDefinition* defs = Base::fieldDefs();
    Base object;
    object.init(BaseNode::CREATE_NEW, nullptr);
    for (unsigned k = 0; k < classes.size(); ++k) {
        SCOPED_TRACE(classes[k]);
        EXPECT_EQ(defs[k].token, k);
        // Field name and class name differ in the case of the first letter alone: the field
        // lineCorrespondences_IntersectParams holds a LineCorrespondences_IntersectParams.
        EXPECT_EQ(defs[k].fieldName.toUtf8(), "lineCorrespondences_" + classes[k]);
        EXPECT_EQ(defs[k].className.toUtf8(), "LineCorrespondences_" + classes[k]);
        EXPECT_EQ(object.getFieldToken(defs[k].fieldName), k);
        EXPECT_EQ(object.getFieldName(k), defs[k].fieldName);
        const Ux::AttrContainer* child = object.getField(k);
        ASSERT_NE(child, nullptr);
        EXPECT_EQ(child->getClassType()->getName(), defs[k].className);
        EXPECT_EQ(object.getFieldRegistryPrefix(child), defs[k].className);
        // A new parent must hold children with default values, equal to a block that is created on
        // its own.
        EXPECT_TRUE(child->isEqualTo(*createByName("LineCorrespondences_" + classes[k])));
    }
    // Index 10 closes the field table with empty names. As field tokens start at 0, the end token
    // 10 is also the number of blocks.
    EXPECT_EQ(defs[10].token, 10u);
    EXPECT_TRUE(defs[10].fieldName.isEmpty());
    EXPECT_TRUE(defs[10].className.isEmpty());
    EXPECT_EQ(object.lineCorrespondences_QuiboFeatParams(), object.getField(0));
    EXPECT_EQ(object.lineCorrespondences_ConvertToBaseLineParams(), object.getField(9));
    // Through a const reference the accessor must reach the same child object.
    const Base& constObject = object;
    EXPECT_EQ(constObject.lineCorrespondences_TargetsFromFeaturesParams(), object.getField(3));
    // For null the answer is the object's own class name, not an empty one.
    EXPECT_EQ(object.getFieldRegistryPrefix(nullptr).toUtf8(),
              "LineCorrespondences_SpatialLinesCorrespCreationBaseParameters");
}

TEST_F(LineCorrespondencesParamsTest, OverlapFailLimitIsTheProductNotTheLiteral) {
    LineCorrespondences_TargetsFromFeaturesParams p;
    p.init(BaseNode::CREATE_NEW, nullptr);
    // 0.4 * 0.4 rounds to the double just above the one for 0.16. Writing the default as 0.16
    // would therefore change the stored limit by one in the last place.
    const double product = 0.4 * 0.4;
    EXPECT_EQ(bits(p.OverlapFailLimit()), bits(product));
    EXPECT_EQ(bits(p.OverlapFailLimit()), 0x3FC47AE147AE147CULL);
    EXPECT_NE(p.OverlapFailLimit(), 0.16);
}

TEST_F(LineCorrespondencesParamsTest, LookupsAnswerFromTheClassThenTheParent) {
    LineCorrespondences_IntersectParams intersect;
    intersect.init(BaseNode::CREATE_NEW, nullptr);
    Standard standard;
    standard.init(BaseNode::CREATE_NEW, nullptr);
    ZTranslation z;
    z.init(BaseNode::CREATE_NEW, nullptr);
    Base base;
    base.init(BaseNode::CREATE_NEW, nullptr);
    const unsigned none = Ux::KeyTable::NO_TOKEN;
    struct Case {
        const Ux::AttrContainer* object;
        const char* name;
        unsigned token;
    };
    // MaxDistance is declared by both variants, with token 13 in one and 14 in the other. An empty
    // name and the name of a child block are not attributes and give NO_TOKEN.
    const std::vector<Case> tokens{
        {&intersect, "TolDist", 2},       {&intersect, "VoxelSize", none},
        {&base, "NormalTolerance", none}, {&standard, "NormalTolerance", 12},
        {&z, "NormalTolerance", none},    {&z, "MaxDistance", 14},
        {&standard, "MaxDistance", 13},   {&standard, "VoxelSize", 5},
        {&intersect, "", none},           {&base, "lineCorrespondences_IntersectParams", none},
    };
    for (const Case& c : tokens) EXPECT_EQ(c.object->getAttrToken(String(c.name)), c.token) << c.name;
    EXPECT_EQ(standard.getAttrName(12).toUtf8(), "NormalTolerance");
    // Token 12 stands for a different attribute in each variant, so a token has a meaning only
    // together with its class.
    EXPECT_EQ(z.getAttrName(12).toUtf8(), "GlobalNormalDeg");
    EXPECT_EQ(standard.getAttrName(3).toUtf8(), "NrRequCorrForExtractingFeat");
    EXPECT_EQ(z.getAttrName(3).toUtf8(), "NrRequCorrForExtractingFeat");
    EXPECT_TRUE(base.getAttrName(12).isEmpty());
    EXPECT_TRUE(intersect.getAttrName(4).isEmpty());
    EXPECT_TRUE(intersect.getAttrName(0).isEmpty());
    // An inherited token is answered with the base's own table entry: token 3 sits at index 2.
    EXPECT_EQ(standard.getAttrDefinition(3), &Base::attrDefs()[2]);
    EXPECT_EQ(base.getAttrDefinition(12), nullptr);
    // 0 is the token of the first child block, so a failed lookup must answer NO_TOKEN and can't
    // use 0.
    EXPECT_EQ(base.getFieldToken(String()), none);
    EXPECT_EQ(base.getFieldToken(String(L"lineCorrespondences_IntersectParams")), 4u);
    EXPECT_EQ(z.getFieldToken(String(L"lineCorrespondences_IntersectParams")), 4u);
    EXPECT_EQ(base.getFieldToken(String(L"TolDist")), none);
    EXPECT_EQ(base.getFieldName(0).toUtf8(), "lineCorrespondences_QuiboFeatParams");
    EXPECT_TRUE(base.getFieldName(10).isEmpty());
    EXPECT_EQ(intersect.getFieldToken(String(L"lineCorrespondences_IntersectParams")), none);

    // Equal names in different classes are separate attributes.
    LineCorrespondences_FindFeaturesBasedOnLineImageParams find;
    find.init(BaseNode::CREATE_NEW, nullptr);
    LineCorrespondences_TemporarySplitOfFeatureParams split;
    split.init(BaseNode::CREATE_NEW, nullptr);
    EXPECT_EQ(find.getAttrToken(String(L"RansacNumIterations")), 8u);
    EXPECT_EQ(split.getAttrToken(String(L"RansacNumIterations")), 6u);
    // Changes the value in one block to see that the attribute of the same name in the other keeps
    // its 20.
    split.RansacNumIterations(7);
    EXPECT_EQ(find.RansacNumIterations(), 20);
    LineCorrespondences_ColCorrespondParams col;
    col.init(BaseNode::CREATE_NEW, nullptr);
    LineCorrespondences_QuiboFeatParams quibo;
    quibo.init(BaseNode::CREATE_NEW, nullptr);
    LineCorrespondences_ConvertToBaseLineParams convert;
    convert.init(BaseNode::CREATE_NEW, nullptr);
    // Three blocks have an AcceptAngle, with defaults from 0.00001 to 1. Mixing up the blocks
    // would still compile, so the values are checked here.
    EXPECT_EQ(col.AcceptAngle(), 0.01);
    EXPECT_EQ(quibo.AcceptAngle(), 1.0);
    EXPECT_EQ(convert.AcceptAngle(), 0.00001);
    EXPECT_EQ(convert.getAttrToken(String(L"AcceptAngle")), 2u);
}

TEST_F(LineCorrespondencesParamsTest, LookupsWithoutTheKeyTablesAnswerFromTheDefinitions) {
    // Clears the tables before the object is created, so init() and the lookups by name have to
    // work without them.
    Kv_1_1::ClassRegistry::clearClassStatics();
    ASSERT_EQ(Base::attrNames.load(), nullptr);
    ASSERT_EQ(Base::fieldNames.load(), nullptr);
    Standard standard;
    standard.init(BaseNode::CREATE_NEW, nullptr);
    EXPECT_EQ(standard.getAttrToken(String(L"NormalTolerance")), 12u);
    EXPECT_EQ(standard.getAttrToken(String(L"VoxelSize")), 5u);
    EXPECT_EQ(standard.getAttrToken(String(L"Nothing")), Ux::KeyTable::NO_TOKEN);
    EXPECT_EQ(standard.getAttrName(12).toUtf8(), "NormalTolerance");
    EXPECT_EQ(standard.getAttrName(3).toUtf8(), "NrRequCorrForExtractingFeat");
    // Token 40 lies past the last attribute, 14: the search through the definitions must end with
    // an empty name.
    EXPECT_TRUE(standard.getAttrName(40).isEmpty());
    EXPECT_EQ(standard.getFieldToken(String(L"lineCorrespondences_IntersectParams")), 4u);
    EXPECT_EQ(standard.getFieldName(0).toUtf8(), "lineCorrespondences_QuiboFeatParams");
    EXPECT_EQ(standard.getAttrDefinition(12), nullptr);  // the map is missing: the parent answers
    Base::initStatics();
    Base::initStatics();  // a second call changes nothing
    // Token 12 belongs to Standard itself, so its definition is found again after the statics of
    // this class are built, not just those of the base.
    Standard::initStatics();
    EXPECT_NE(standard.getAttrDefinition(12), nullptr);
    EXPECT_EQ(standard.getAttrDefinition(12)->name.toUtf8(), "NormalTolerance");
}

TEST_F(LineCorrespondencesParamsTest, CheckCreateFieldAnswersOnlyItsOwnName) {
    // checkCreateField() gives a new object for its own class name and null for another one. The
    // smart pointer takes the new object.
    Kv_1_1::SmartPtr<Ux::AttrContainer> own(
        LineCorrespondences_IntersectParams::checkCreateField(String(L"LineCorrespondences_IntersectParams")));
    ASSERT_TRUE(own);
    EXPECT_EQ(own->getClassType(), LineCorrespondences_IntersectParams::Class());
    EXPECT_EQ(own->getAttribute(1), nullptr);  // constructed, not initialised
    EXPECT_EQ(LineCorrespondences_IntersectParams::checkCreateField(String(L"LineCorrespondences_ColCorrespondParams")),
              nullptr);
    EXPECT_EQ(LineCorrespondences_IntersectParams::checkCreateField(String()), nullptr);
    EXPECT_EQ(Kv_1_1::ClassRegistry::create(String(L"NoSuchClass")), nullptr);
}

TEST_F(LineCorrespondencesParamsTest, ObjectNotInitialisedAnswersZeroAndRefusesSetters) {
    LineCorrespondences_IntersectParams p;
    // Reading before init() is allowed and gives 0. Setting is refused, as there is no attribute
    // yet to hold the value.
    EXPECT_EQ(p.TolAngle(), 0.0);
    try {
        p.TolAngle(3.0);
        // Reached when the setter returns normally; FAIL() then leaves the test. Otherwise the
        // handler checks that the message names the attribute, so that a log shows which setter
        // was called too early.
        FAIL() << "no exception";
    } catch (const Ux::InternalErrorException& e) {
        EXPECT_NE(e.getDesc().toUtf8().find("TolAngle"), std::string::npos) << e.getDesc().toUtf8();
    }
    Standard s;
    EXPECT_EQ(s.NormalTolerance(), 0.0);
    EXPECT_EQ(s.lineCorrespondences_IntersectParams(), nullptr);
    // The setter inherited from the base refuses in the same way.
    EXPECT_THROW(s.MaxPlaneNormalCorrespondenceAngle(1.0), Ux::InternalErrorException);
}

TEST_F(LineCorrespondencesParamsTest, DuplicateGivesDefaultsOrACopy) {
    // Goes through the four create types by number: 3 must give an object with defaults, 0 to 2 a
    // copy of the values and the name.
    for (const int type : {0, 1, 2, 3}) {
        SCOPED_TRACE(type);
        const auto createType = static_cast<BaseNode::CreateType>(type);
        ZTranslation z;
        z.init(BaseNode::CREATE_NEW, nullptr);
        changeEverything(z, 0.3);
        // 5 differs from the variant's default of 10, so the reset in the duplicate can be seen.
        z.MaxPlaneNormalCorrespondenceAngle(5.0);
        z.setName(String(L"renamed"), 0);
        Kv_1_1::SmartPtr<ZTranslation> copy(z.duplicate(createType));
        EXPECT_EQ(copy->getClassType(), ZTranslation::Class());
        // For each create type the duplicate has the variant's own 10, not the source's 5. This
        // attribute isn't carried over, and a caller who needs the source's angle has to set it
        // again.
        EXPECT_EQ(copy->MaxPlaneNormalCorrespondenceAngle(), 10.0);
        ZTranslation fresh;
        fresh.init(BaseNode::CREATE_NEW, nullptr);
        if (type == 3) {
            EXPECT_TRUE(copy->isEqualTo(fresh));
            EXPECT_EQ(copy->getName().toUtf8(),
                      "LineCorrespondences_SpatialLinesCorrespZTranslationCreationParameters");
        } else {
            EXPECT_EQ(copy->getName().toUtf8(), "renamed");
            EXPECT_FALSE(copy->isEqualTo(z));  // only the angle differs
            // Once the source has the same angle, the two must be equal, which shows that nothing
            // else was lost in copying.
            z.MaxPlaneNormalCorrespondenceAngle(10.0);
            EXPECT_TRUE(copy->isEqualTo(z));
            EXPECT_EQ(copy->GlobalNormalDeg(), z.GlobalNormalDeg());
            ASSERT_NE(copy->lineCorrespondences_IntersectParams(), nullptr);
            // Different addresses: the child block is copied, not shared, so a later change in one
            // object doesn't reach the other.
            EXPECT_NE(copy->lineCorrespondences_IntersectParams(), z.lineCorrespondences_IntersectParams());
            EXPECT_EQ(copy->lineCorrespondences_IntersectParams()->TolDist(),
                      z.lineCorrespondences_IntersectParams()->TolDist());
            // The source holds 5.3 + 2 / 7, about 5.59, so a child that was created anew with its
            // default of 0.1 would be noticed.
            EXPECT_NE(copy->lineCorrespondences_IntersectParams()->TolDist(), 0.1);
        }
    }
    Standard s;
    s.init(BaseNode::CREATE_NEW, nullptr);
    s.MaxPlaneNormalCorrespondenceAngle(5.0);
    Kv_1_1::SmartPtr<Standard> copy(s.duplicate(BaseNode::CREATE_COPY));
    // The other variant resets the angle as well, here to 3.
    EXPECT_EQ(copy->MaxPlaneNormalCorrespondenceAngle(), 3.0);
    // A child copy is independent of its source.
    copy->lineCorrespondences_ColCorrespondParams()->AcceptAngle(0.5);
    EXPECT_EQ(s.lineCorrespondences_ColCorrespondParams()->AcceptAngle(), 0.01);
    // The result is held as the general container type, so the class record is what shows that a
    // Standard came back.
    Kv_1_1::SmartPtr<Ux::AttrContainer> all(s.duplicateAll());
    EXPECT_EQ(all->getClassType(), Standard::Class());
}

TEST_F(LineCorrespondencesParamsTest, StoredTextAndJsonReproduceEveryValue) {
    // Two classes with child blocks and one without, so nested and flat forms are both written and
    // read.
    for (const char* name : {"LineCorrespondences_SpatialLinesCorrespCreationParameters",
                             "LineCorrespondences_SpatialLinesCorrespZTranslationCreationParameters",
                             "LineCorrespondences_TargetsFromFeaturesParams"}) {
        SCOPED_TRACE(name);
        const auto changed = createByName(name);
        changeEverything(*changed, 0.7);
        // Values stand in quotes in the stored text, so a name with quotes inside checks that they
        // don't end it early.
        changed->setName(String(L"with \"quotes\" and blanks"), 0);

        std::stringstream text;
        Ux::WriteContext writeContext;
        ASSERT_EQ(changed->writeTo(text, &writeContext), 0);
        const auto read = createByName(name);
        // The fresh object must differ first; otherwise the equality after reading would prove
        // nothing.
        ASSERT_FALSE(read->isEqualTo(*changed));
        Ux::ReadContext readContext;
        EXPECT_EQ(read->readFrom(text, &readContext), 0) << text.str();
        EXPECT_TRUE(read->isEqualTo(*changed)) << text.str();
        EXPECT_EQ(read->getName(), changed->getName());

        const Json::Value json = changed->toJson();
        // Uses a new object for each way of reading, so values from an earlier pass can't hide a
        // key that is missing.
        const auto updated = createByName(name);
        EXPECT_TRUE(updated->updateFromJson(json));
        EXPECT_TRUE(updated->isEqualTo(*changed)) << json.toStyledString();
        // Through JSON text too.
        Json::Value parsed;
        // The numbers now pass through text. JsonCpp writes 17 significant digits by default,
        // enough to get the same double back.
        std::istringstream jsonText(Json::writeString(Json::StreamWriterBuilder(), json));
        std::string errors;
        ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), jsonText, &parsed, &errors));
        const auto reparsed = createByName(name);
        EXPECT_TRUE(reparsed->updateFromJson(parsed));
        EXPECT_TRUE(reparsed->isEqualTo(*changed));
    }
}

TEST_F(LineCorrespondencesParamsTest, BadJsonKeepsOldValues) {
    Standard s;
    s.init(BaseNode::CREATE_NEW, nullptr);
    Json::Value json(Json::objectValue);
    // Four bad entries beside one good one: an unknown key, text for a double, a fraction for an
    // int and a number for a child block.
    json["NoSuchKey"] = 1.0;
    json["NormalTolerance"] = "not a number";
    json["NrRequCorrForExtractingFeat"] = 2.5;
    json["lineCorrespondences_IntersectParams"] = 3;
    json["MaxDistance"] = 0.25;
    EXPECT_FALSE(s.updateFromJson(json));
    EXPECT_EQ(s.NormalTolerance(), 0.96);
    // 2.5 is refused for an int attribute rather than cut to 2.
    EXPECT_EQ(s.NrRequCorrForExtractingFeat(), 3);
    EXPECT_EQ(s.lineCorrespondences_IntersectParams()->TolAngle(), 10.0);
    // The good value is taken although the call answered false. False therefore means that
    // something was refused, not that the object is unchanged.
    EXPECT_EQ(s.MaxDistance(), 0.25);
    EXPECT_FALSE(s.updateFromJson(Json::Value("text")));
    EXPECT_TRUE(s.updateFromJson(Json::Value(Json::objectValue)));  // missing keys keep their values
    EXPECT_EQ(s.MaxDistance(), 0.25);
}

TEST_F(LineCorrespondencesParamsTest, BadStoredTextNeverCrashes) {
    Standard reference;
    reference.init(BaseNode::CREATE_NEW, nullptr);
    struct Case {
        const char* text;
        int status;
        double maxDistance;
    };
    // Unknown names give status 23 but reading goes on, so the 0.5 after them is taken, while the
    // 7 inside the unknown block must not reach the outer MaxDistance. A bad number, missing
    // quotes, a missing brace or a number in place of a block give 19 and leave the default of
    // 0.1. Empty text is valid and changes nothing.
    const std::vector<Case> cases{
        {"MaxDistance \"0.5\"\n", 0, 0.5},
        {"Unknown \"1\"\nMaxDistance \"0.5\"\n", 23, 0.5},
        {"UnknownBlock {\nMaxDistance \"7\"\n}\nMaxDistance \"0.5\"\n", 23, 0.5},
        {"MaxDistance \"abc\"\n", 19, 0.1},
        {"MaxDistance 0.5\n", 19, 0.1},
        {"MaxDistance \"0.5", 19, 0.1},
        {"lineCorrespondences_IntersectParams {\nTolAngle \"2\"\n", 19, 0.1},
        {"lineCorrespondences_IntersectParams 4\n", 19, 0.1},
        {"", 0, 0.1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Standard s;
        s.init(BaseNode::CREATE_NEW, nullptr);
        std::istringstream in(c.text);
        Ux::ReadContext context;
        EXPECT_EQ(s.readFrom(in, &context), c.status);
        EXPECT_EQ(s.MaxDistance(), c.maxDistance);
        // VoxelSize appears in none of the texts, so it must keep its default whatever the status.
        EXPECT_EQ(s.VoxelSize(), 1.0);
    }
    Standard s;
    s.init(BaseNode::CREATE_NEW, nullptr);
    // Without a context both directions answer with status 27 instead of reading or writing
    // through null.
    std::istringstream in("x");
    EXPECT_EQ(s.readFrom(in, nullptr), 27);
    std::ostringstream out;
    EXPECT_EQ(s.writeTo(out, nullptr), 27);
}

TEST_F(LineCorrespondencesParamsTest, RefusingObserverKeepsTheOldValue) {
    LineCorrespondences_IntersectParams p;
    p.init(BaseNode::CREATE_NEW, nullptr);
    Kv_1_1::SmartPtr<ambula_test::RecordingObserver> observer(new ambula_test::RecordingObserver);
    observer->refuse = true;
    // Token 2 is TolDist. An observer added this way is asked before the change and can refuse it.
    p.getAttribute(2)->addToChangeObserver(observer.get());
    p.TolDist(0.7);
    // The setter returns normally after a refusal, so a caller has to read the value back to know
    // whether it was taken.
    EXPECT_EQ(p.TolDist(), 0.1);
    EXPECT_EQ(observer->asked, 1);
    observer->refuse = false;
    p.TolDist(0.7);
    EXPECT_EQ(p.TolDist(), 0.7);
}

// Sets another attribute of the same class from inside a change notification.
class ChainingObserver : public Ux::Observer {
public:
    // Keeps a plain reference, so the block must live as long as notifications can arrive.
    explicit ChainingObserver(LineCorrespondences_IntersectParams& target) : target_(target) {}
    void changedNotify(Ux::Observer&, Ux::Observer*) override {
        ++told;
        // The test attaches the observer to TolDist alone. Setting MinTemporalDistance therefore
        // doesn't call it again; attached to both, it would go on without end.
        target_.MinTemporalDistance(target_.TolDist() * 2.0);
    }
    // Raised from several threads, hence atomic.
    std::atomic<int> told{0};

private:
    LineCorrespondences_IntersectParams& target_;
};

TEST_F(LineCorrespondencesParamsTest, ObserverMaySetAnotherAttributeOfTheClassOnTheSettersThread) {
    LineCorrespondences_IntersectParams p;
    p.init(BaseNode::CREATE_NEW, nullptr);
    Kv_1_1::SmartPtr<ChainingObserver> observer(new ChainingObserver(p));
    p.getAttribute(2)->addChangedObserver(observer.get());
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&p, t] {
            // Each thread keeps writing its own constant, from 0.01 for the first to 0.08 for the
            // last.
            for (int i = 0; i < 200; ++i) p.TolDist(0.01 * (t + 1));
        });
    for (auto& thread : threads) thread.join();
    // 8 threads x 200 calls = 1600. The count is exact, so a set that repeats the old value must
    // notify too.
    EXPECT_EQ(observer->told.load(), 1600);
    // This holds if a set and its notification run as one step. Otherwise one thread could read
    // 0.01, a second could set 0.02 and store 0.04, and the first would then overwrite that with
    // its 0.02.
    EXPECT_EQ(p.MinTemporalDistance(), p.TolDist() * 2.0);
}

TEST_F(LineCorrespondencesParamsTest, ConcurrentSettersAreSerialisedAndReadersSeeStableValues) {
    ZTranslation shared;
    shared.init(BaseNode::CREATE_NEW, nullptr);
    std::vector<std::thread> writers;
    for (int t = 0; t < 8; ++t)
        writers.emplace_back([&shared, t] {
            for (int i = 0; i < 500; ++i) {
                // Each writer uses one whole number from 1 to 8, so a value mixed from two writes
                // would stand out.
                shared.MaxDistance(t + 1.0);
                shared.VoxelSize(t + 1.0);
                shared.lineCorrespondences_IntersectParams()->TolDist(t + 1.0);
            }
        });
    for (auto& writer : writers) writer.join();
    // The attributes are checked one by one and not against each other, as their last writers may
    // be different threads.
    for (const double v :
         {shared.MaxDistance(), shared.VoxelSize(), shared.lineCorrespondences_IntersectParams()->TolDist()}) {
        EXPECT_GE(v, 1.0);
        EXPECT_LE(v, 8.0);
        EXPECT_EQ(v, static_cast<int>(v));
    }

    std::vector<Kv_1_1::SmartPtr<Standard>> objects;
    // Eight readers share four objects, so several threads read the same one. Nothing writes to
    // the objects after init().
    for (int i = 0; i < 4; ++i) {
        objects.emplace_back(new Standard);
        objects.back()->init(BaseNode::CREATE_NEW, nullptr);
    }
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 8; ++t)
        readers.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                const Standard& o = *objects[static_cast<std::size_t>(i) % objects.size()];
                // Reads an own value, a value inside a child block and a token by name. Mismatches
                // are counted and checked once after the threads have ended.
                if (o.NormalTolerance() != 0.96 || o.lineCorrespondences_IntersectParams()->TolAngle() != 10.0 ||
                    o.getAttrToken(String(L"MaxDistance")) != 13u)
                    ++wrong;
            }
        });
    for (auto& reader : readers) reader.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST_F(LineCorrespondencesParamsTest, ConcurrentFirstUseAndStaticsFromManyThreads) {
    // With the statics cleared, eight threads create objects and build the tables at the same
    // time.
    Kv_1_1::ClassRegistry::clearClassStatics();
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&wrong] {
            Standard s;
            s.init(BaseNode::CREATE_NEW, nullptr);
            // The derived class comes first here, while another test starts with the base: the
            // calls must work in either order.
            Standard::initStatics();
            Base::initStatics();
            // One own and one inherited attribute. The answers must be right whichever thread
            // built the tables.
            if (s.getAttrToken(String(L"MinDeltaDist")) != 14u || s.getAttrName(5).toUtf8() != "VoxelSize") ++wrong;
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
