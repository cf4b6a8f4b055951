#pragma once
// The line-correspondence parameter classes: every tunable value of the line correspondences
// is an attribute of one of these framework containers (Ux::AttrContainer).
//
//   - Ten child classes, one per step of the correspondence pipeline, derive from
//     Ux::AttrContainer; their attributes have tokens 1, 2, ... in declaration order.
//   - LineCorrespondences_SpatialLinesCorrespCreationBaseParameters has attributes 1 to 11 and
//     holds one object of each child class as a child block (field tokens 0 to 9).
//   - The two variants derive from the base class and add tokens 12 to 14; each sets
//     MaxPlaneNormalCorrespondenceAngle to its own value (3.0, 10.0) on every init, also on
//     a copy.
//
// Life of an object: constructed (no attributes) -> init -> usable. init without a source
// names the object after its class and sets every default (the base class first creates its
// child blocks with their defaults); init from a source takes the source's values, name and
// child blocks. duplicate(CREATE_EMPTY) gives the defaults, any other type a copy.
//
// Values: a getter takes no lock and allocates nothing; it answers 0 on an object that was
// not initialised. A setter enters its declaring class's lock (re-entrant: an observer may set
// another attribute of the class on the setter's thread) and calls Ux::Attr<T>::setValue, so
// a to-change observer may refuse the value; on an object that was not initialised it throws
// Ux::InternalErrorException naming the attribute. Objects must not be written while a
// computation reads them.
//
// Class statics: the declaration tables exist from their first use, from any thread, whatever
// the order of static initialisation; the lookup tables (attrNames, attrDefMap, fieldNames)
// are built by initStatics and freed by clearStatics (not concurrently with lookups). Lookups
// answer from the declaration tables while the lookup tables are missing, and ask the parent
// class for what the class does not declare.

#include <atomic>
#include <map>

#include "ambula/foundation/Attr.h"
#include "kv/CriticalSection.h"
#include "kv/String.h"
#include "kv/UxClass.h"
#include "ux/AttrContainer.h"
#include "ux/AttrDefinition.h"
#include "ux/KeyTable.h"

namespace Ux::Ambula {

namespace line_params_detail {

using DefinitionMap = std::map<unsigned const, Ux::AttrDefinition const*>;

// The value of the declared attribute of a token; 0 when the container has none.
template <class T>
T attributeValue(const Ux::AttrContainer& container, unsigned token) {
    const Ux::Attribute* attribute = container.getAttribute(token);
    return attribute != nullptr ? static_cast<const Ux::Attr<T>*>(attribute)->value() : T(0);
}

}  // namespace line_params_detail

class LineCorrespondences_ColCorrespondParams : public Ux::AttrContainer {
public:
    // The class record; its constructor registers the class with Kv_1_1::ClassRegistry.
    class ClassCreator : public Kv_1_1::UxClass {
    public:
        ClassCreator();
        ~ClassCreator() override;
        Kv_1_1::BaseNode* create() const override;
        void initClassStatics() const override;
        void clearClassStatics() const override;
    };

    explicit LineCorrespondences_ColCorrespondParams(CreateType createType = CREATE_NEW,
                                                     const LineCorrespondences_ColCorrespondParams* source = nullptr);
    ~LineCorrespondences_ColCorrespondParams() override;

    static const Kv_1_1::UxClass* Class();
    static Ux::AttrContainer* checkCreateField(const Kv_1_1::String& name);
    static void initStatics();
    static void clearStatics();

    const Kv_1_1::UxClass* getClassType() const override;
    LineCorrespondences_ColCorrespondParams* duplicate(CreateType createType) const override;
    void init(CreateType createType, const Ux::AttrContainer* source) override;
    unsigned getAttrToken(const Kv_1_1::String& name) const override;
    const Kv_1_1::String& getAttrName(unsigned token) const override;
    const Ux::AttrDefinition* getAttrDefinition(unsigned token) const override;
    int getNumAttributes() const override;
    int getLastFieldToken() const override;

    double AcceptAngle() const { return line_params_detail::attributeValue<double>(*this, 1); }
    void AcceptAngle(const double& value);
    double AcceptDistCorresp() const { return line_params_detail::attributeValue<double>(*this, 2); }
    void AcceptDistCorresp(const double& value);
    double AcceptDistAntiCorresp() const { return line_params_detail::attributeValue<double>(*this, 3); }
    void AcceptDistAntiCorresp(const double& value);

    // Declaration table (end record included), built on first use from any thread.
    static const Ux::AttrDefinition* attrDefs();
    // Lookup tables: null until initStatics, null again after clearStatics.
    static std::atomic<Ux::KeyTable*> attrNames;
    static std::atomic<line_params_detail::DefinitionMap*> attrDefMap;
    // Taken by every setter of the class (spin count 4000).
    static Kv_1_1::CriticalSection& classLock();
};

class LineCorrespondences_ConvertToBaseLineParams : public Ux::AttrContainer {
public:
    // The class record; its constructor registers the class with Kv_1_1::ClassRegistry.
    class ClassCreator : public Kv_1_1::UxClass {
    public:
        ClassCreator();
        ~ClassCreator() override;
        Kv_1_1::BaseNode* create() const override;
        void initClassStatics() const override;
        void clearClassStatics() const override;
    };

    explicit LineCorrespondences_ConvertToBaseLineParams(
        CreateType createType = CREATE_NEW, const LineCorrespondences_ConvertToBaseLineParams* source = nullptr);
    ~LineCorrespondences_ConvertToBaseLineParams() override;

    static const Kv_1_1::UxClass* Class();
    static Ux::AttrContainer* checkCreateField(const Kv_1_1::String& name);
    static void initStatics();
    static void clearStatics();

    const Kv_1_1::UxClass* getClassType() const override;
    LineCorrespondences_ConvertToBaseLineParams* duplicate(CreateType createType) const override;
    void init(CreateType createType, const Ux::AttrContainer* source) override;
    unsigned getAttrToken(const Kv_1_1::String& name) const override;
    const Kv_1_1::String& getAttrName(unsigned token) const override;
    const Ux::AttrDefinition* getAttrDefinition(unsigned token) const override;
    int getNumAttributes() const override;
    int getLastFieldToken() const override;

    double AcceptRadius() const { return line_params_detail::attributeValue<double>(*this, 1); }
    void AcceptRadius(const double& value);
    double AcceptAngle() const { return line_params_detail::attributeValue<double>(*this, 2); }
    void AcceptAngle(const double& value);

    // Declaration table (end record included), built on first use from any thread.
    static const Ux::AttrDefinition* attrDefs();
    // Lookup tables: null until initStatics, null again after clearStatics.
    static std::atomic<Ux::KeyTable*> attrNames;
    static std::atomic<line_params_detail::DefinitionMap*> attrDefMap;
    // Taken by every setter of the class (spin count 4000).
    static Kv_1_1::CriticalSection& classLock();
};

class LineCorrespondences_FeatureAntiCorrespondParams : public Ux::AttrContainer {
public:
    // The class record; its constructor registers the class with Kv_1_1::ClassRegistry.
    class ClassCreator : public Kv_1_1::UxClass {
    public:
        ClassCreator();
        ~ClassCreator() override;
        Kv_1_1::BaseNode* create() const override;
        void initClassStatics() const override;
        void clearClassStatics() const override;
    };

    explicit LineCorrespondences_FeatureAntiCorrespondParams(
        CreateType createType = CREATE_NEW, const LineCorrespondences_FeatureAntiCorrespondParams* source = nullptr);
    ~LineCorrespondences_FeatureAntiCorrespondParams() override;

    static const Kv_1_1::UxClass* Class();
    static Ux::AttrContainer* checkCreateField(const Kv_1_1::String& name);
    static void initStatics();
    static void clearStatics();

    const Kv_1_1::UxClass* getClassType() const override;
    LineCorrespondences_FeatureAntiCorrespondParams* duplicate(CreateType createType) const override;
    void init(CreateType createType, const Ux::AttrContainer* source) override;
    unsigned getAttrToken(const Kv_1_1::String& name) const override;
    const Kv_1_1::String& getAttrName(unsigned token) const override;
    const Ux::AttrDefinition* getAttrDefinition(unsigned token) const override;
    int getNumAttributes() const override;
    int getLastFieldToken() const override;

    int MaxBreakCount() const { return line_params_detail::attributeValue<int>(*this, 1); }
    void MaxBreakCount(const int& value);
    double NormalAcc() const { return line_params_detail::attributeValue<double>(*this, 2); }
    void NormalAcc(const double& value);
    double DeltaT() const { return line_params_detail::attributeValue<double>(*this, 3); }
    void DeltaT(const double& value);
    double DistPlanes() const { return line_params_detail::attributeValue<double>(*this, 4); }
    void DistPlanes(const double& value);

    // Declaration table (end record included), built on first use from any thread.
    static const Ux::AttrDefinition* attrDefs();
    // Lookup tables: null until initStatics, null again after clearStatics.
    static std::atomic<Ux::KeyTable*> attrNames;
    static std::atomic<line_params_detail::DefinitionMap*> attrDefMap;
    // Taken by every setter of the class (spin count 4000).
    static Kv_1_1::CriticalSection& classLock();
};

class LineCorrespondences_FindFeaturesBasedOnLineImageParams : public Ux::AttrContainer {
public:
    // The class record; its constructor registers the class with Kv_1_1::ClassRegistry.
    class ClassCreator : public Kv_1_1::UxClass {
    public:
        ClassCreator();
        ~ClassCreator() override;
        Kv_1_1::BaseNode* create() const override;
        void initClassStatics() const override;
        void clearClassStatics() const override;
    };

    explicit LineCorrespondences_FindFeaturesBasedOnLineImageParams(
        CreateType createType = CREATE_NEW,
        const LineCorrespondences_FindFeaturesBasedOnLineImageParams* source = nullptr);
    ~LineCorrespondences_FindFeaturesBasedOnLineImageParams() override;

    static const Kv_1_1::UxClass* Class();
    static Ux::AttrContainer* checkCreateField(const Kv_1_1::String& name);
    static void initStatics();
    static void clearStatics();

    const Kv_1_1::UxClass* getClassType() const override;
    LineCorrespondences_FindFeaturesBasedOnLineImageParams* duplicate(CreateType createType) const override;
    void init(CreateType createType, const Ux::AttrContainer* source) override;
    unsigned getAttrToken(const Kv_1_1::String& name) const override;
    const Kv_1_1::String& getAttrName(unsigned token) const override;
    const Ux::AttrDefinition* getAttrDefinition(unsigned token) const override;
    int getNumAttributes() const override;
    int getLastFieldToken() const override;

    double ObservationAngleThresholdDeg() const { return line_params_detail::attributeValue<double>(*this, 1); }
    void ObservationAngleThresholdDeg(const double& value);
    int NrLinesNotEnough() const { return line_params_detail::attributeValue<int>(*this, 2); }
    void NrLinesNotEnough(const int& value);
    double AnglSimlNorm() const { return line_params_detail::attributeValue<double>(*this, 3); }
    void AnglSimlNorm(const double& value);
    int MaxMatchesNotEnough() const { return line_params_detail::attributeValue<int>(*this, 4); }
    void MaxMatchesNotEnough(const int& value);
    int MaxLinesNotEnough() const { return line_params_detail::attributeValue<int>(*this, 5); }
    void MaxLinesNotEnough(const int& value);
    double RansacDistanceThresh() const { return line_params_detail::attributeValue<double>(*this, 6); }
    void RansacDistanceThresh(const double& value);
    double RansacNormalAngleThresh() const { return line_params_detail::attributeValue<double>(*this, 7); }
    void RansacNormalAngleThresh(const double& value);
    int RansacNumIterations() const { return line_params_detail::attributeValue<int>(*this, 8); }
    void RansacNumIterations(const int& value);
    int MaxColsNotEnough() const { return line_params_detail::attributeValue<int>(*this, 9); }
    void MaxColsNotEnough(const int& value);

    // Declaration table (end record included), built on first use from any thread.
    static const Ux::AttrDefinition* attrDefs();
    // Lookup tables: null until initStatics, null again after clearStatics.
    static std::atomic<Ux::KeyTable*> attrNames;
    static std::atomic<line_params_detail::DefinitionMap*> attrDefMap;
    // Taken by every setter of the class (spin count 4000).
    static Kv_1_1::CriticalSection& classLock();
};

class LineCorrespondences_QboLinesToTargetCorrespParams : public Ux::AttrContainer {
public:
    // The class record; its constructor registers the class with Kv_1_1::ClassRegistry.
    class ClassCreator : public Kv_1_1::UxClass {
    public:
        ClassCreator();
        ~ClassCreator() override;
        Kv_1_1::BaseNode* create() const override;
        void initClassStatics() const override;
        void clearClassStatics() const override;
    };

    explicit LineCorrespondences_QboLinesToTargetCorrespParams(
        CreateType createType = CREATE_NEW, const LineCorrespondences_QboLinesToTargetCorrespParams* source = nullptr);
    ~LineCorrespondences_QboLinesToTargetCorrespParams() override;

    static const Kv_1_1::UxClass* Class();
    static Ux::AttrContainer* checkCreateField(const Kv_1_1::String& name);
    static void initStatics();
    static void clearStatics();

    const Kv_1_1::UxClass* getClassType() const override;
    LineCorrespondences_QboLinesToTargetCorrespParams* duplicate(CreateType createType) const override;
    void init(CreateType createType, const Ux::AttrContainer* source) override;
    unsigned getAttrToken(const Kv_1_1::String& name) const override;
    const Kv_1_1::String& getAttrName(unsigned token) const override;
    const Ux::AttrDefinition* getAttrDefinition(unsigned token) const override;
    int getNumAttributes() const override;
    int getLastFieldToken() const override;

    double AnglNormUncertainty() const { return line_params_detail::attributeValue<double>(*this, 1); }
    void AnglNormUncertainty(const double& value);
    double AnglCheckParallel() const { return line_params_detail::attributeValue<double>(*this, 2); }
    void AnglCheckParallel(const double& value);
    double AnglParaToPlane() const { return line_params_detail::attributeValue<double>(*this, 3); }
    void AnglParaToPlane(const double& value);
    double DistLinePlane() const { return line_params_detail::attributeValue<double>(*this, 4); }
    void DistLinePlane(const double& value);
    double OverlapFactor() const { return line_params_detail::attributeValue<double>(*this, 5); }
    void OverlapFactor(const double& value);

    // Declaration table (end record included), built on first use from any thread.
    static const Ux::AttrDefinition* attrDefs();
    // Lookup tables: null until initStatics, null again after clearStatics.
    static std::atomic<Ux::KeyTable*> attrNames;
    static std::atomic<line_params_detail::DefinitionMap*> attrDefMap;
    // Taken by every setter of the class (spin count 4000).
    static Kv_1_1::CriticalSection& classLock();
};

class LineCorrespondences_QuiboFeatParams : public Ux::AttrContainer {
public:
    // The class record; its constructor registers the class with Kv_1_1::ClassRegistry.
    class ClassCreator : public Kv_1_1::UxClass {
    public:
        ClassCreator();
        ~ClassCreator() override;
        Kv_1_1::BaseNode* create() const override;
        void initClassStatics() const override;
        void clearClassStatics() const override;
    };

    explicit LineCorrespondences_QuiboFeatParams(CreateType createType = CREATE_NEW,
                                                 const LineCorrespondences_QuiboFeatParams* source = nullptr);
    ~LineCorrespondences_QuiboFeatParams() override;

    static const Kv_1_1::UxClass* Class();
    static Ux::AttrContainer* checkCreateField(const Kv_1_1::String& name);
    static void initStatics();
    static void clearStatics();

    const Kv_1_1::UxClass* getClassType() const override;
    LineCorrespondences_QuiboFeatParams* duplicate(CreateType createType) const override;
    void init(CreateType createType, const Ux::AttrContainer* source) override;
    unsigned getAttrToken(const Kv_1_1::String& name) const override;
    const Kv_1_1::String& getAttrName(unsigned token) const override;
    const Ux::AttrDefinition* getAttrDefinition(unsigned token) const override;
    int getNumAttributes() const override;
    int getLastFieldToken() const override;

    double AcceptAngle() const { return line_params_detail::attributeValue<double>(*this, 1); }
    void AcceptAngle(const double& value);
    double AcceptDist() const { return line_params_detail::attributeValue<double>(*this, 2); }
    void AcceptDist(const double& value);
    double DeltaT() const { return line_params_detail::attributeValue<double>(*this, 3); }
    void DeltaT(const double& value);
    int MinBlocksize() const { return line_params_detail::attributeValue<int>(*this, 4); }
    void MinBlocksize(const int& value);

    // Declaration table (end record included), built on first use from any thread.
    static const Ux::AttrDefinition* attrDefs();
    // Lookup tables: null until initStatics, null again after clearStatics.
    static std::atomic<Ux::KeyTable*> attrNames;
    static std::atomic<line_params_detail::DefinitionMap*> attrDefMap;
    // Taken by every setter of the class (spin count 4000).
    static Kv_1_1::CriticalSection& classLock();
};

class LineCorrespondences_HokLinesToTargetCorrespParams : public Ux::AttrContainer {
public:
    // The class record; its constructor registers the class with Kv_1_1::ClassRegistry.
    class ClassCreator : public Kv_1_1::UxClass {
    public:
        ClassCreator();
        ~ClassCreator() override;
        Kv_1_1::BaseNode* create() const override;
        void initClassStatics() const override;
        void clearClassStatics() const override;
    };

    explicit LineCorrespondences_HokLinesToTargetCorrespParams(
        CreateType createType = CREATE_NEW, const LineCorrespondences_HokLinesToTargetCorrespParams* source = nullptr);
    ~LineCorrespondences_HokLinesToTargetCorrespParams() override;

    static const Kv_1_1::UxClass* Class();
    static Ux::AttrContainer* checkCreateField(const Kv_1_1::String& name);
    static void initStatics();
    static void clearStatics();

    const Kv_1_1::UxClass* getClassType() const override;
    LineCorrespondences_HokLinesToTargetCorrespParams* duplicate(CreateType createType) const override;
    void init(CreateType createType, const Ux::AttrContainer* source) override;
    unsigned getAttrToken(const Kv_1_1::String& name) const override;
    const Kv_1_1::String& getAttrName(unsigned token) const override;
    const Ux::AttrDefinition* getAttrDefinition(unsigned token) const override;
    int getNumAttributes() const override;
    int getLastFieldToken() const override;

    double NormalAngleTol() const { return line_params_detail::attributeValue<double>(*this, 1); }
    void NormalAngleTol(const double& value);
    double SharpAngleTol() const { return line_params_detail::attributeValue<double>(*this, 2); }
    void SharpAngleTol(const double& value);
    double DistEndPtsPlane() const { return line_params_detail::attributeValue<double>(*this, 3); }
    void DistEndPtsPlane(const double& value);
    double CheckZDegen() const { return line_params_detail::attributeValue<double>(*this, 4); }
    void CheckZDegen(const double& value);
    double MaxDist() const { return line_params_detail::attributeValue<double>(*this, 5); }
    void MaxDist(const double& value);
    double OverlapFactor() const { return line_params_detail::attributeValue<double>(*this, 6); }
    void OverlapFactor(const double& value);
    double LargeOverlapFactor() const { return line_params_detail::attributeValue<double>(*this, 7); }
    void LargeOverlapFactor(const double& value);
    double DistLargeOverlapFac() const { return line_params_detail::attributeValue<double>(*this, 8); }
    void DistLargeOverlapFac(const double& value);
    double DistAcc() const { return line_params_detail::attributeValue<double>(*this, 9); }
    void DistAcc(const double& value);

    // Declaration table (end record included), built on first use from any thread.
    static const Ux::AttrDefinition* attrDefs();
    // Lookup tables: null until initStatics, null again after clearStatics.
    static std::atomic<Ux::KeyTable*> attrNames;
    static std::atomic<line_params_detail::DefinitionMap*> attrDefMap;
    // Taken by every setter of the class (spin count 4000).
    static Kv_1_1::CriticalSection& classLock();
};

class LineCorrespondences_IntersectParams : public Ux::AttrContainer {
public:
    // The class record; its constructor registers the class with Kv_1_1::ClassRegistry.
    class ClassCreator : public Kv_1_1::UxClass {
    public:
        ClassCreator();
        ~ClassCreator() override;
        Kv_1_1::BaseNode* create() const override;
        void initClassStatics() const override;
        void clearClassStatics() const override;
    };

    explicit LineCorrespondences_IntersectParams(CreateType createType = CREATE_NEW,
                                                 const LineCorrespondences_IntersectParams* source = nullptr);
    ~LineCorrespondences_IntersectParams() override;

    static const Kv_1_1::UxClass* Class();
    static Ux::AttrContainer* checkCreateField(const Kv_1_1::String& name);
    static void initStatics();
    static void clearStatics();

    const Kv_1_1::UxClass* getClassType() const override;
    LineCorrespondences_IntersectParams* duplicate(CreateType createType) const override;
    void init(CreateType createType, const Ux::AttrContainer* source) override;
    unsigned getAttrToken(const Kv_1_1::String& name) const override;
    const Kv_1_1::String& getAttrName(unsigned token) const override;
    const Ux::AttrDefinition* getAttrDefinition(unsigned token) const override;
    int getNumAttributes() const override;
    int getLastFieldToken() const override;

    double TolAngle() const { return line_params_detail::attributeValue<double>(*this, 1); }
    void TolAngle(const double& value);
    double TolDist() const { return line_params_detail::attributeValue<double>(*this, 2); }
    void TolDist(const double& value);
    double MinTemporalDistance() const { return line_params_detail::attributeValue<double>(*this, 3); }
    void MinTemporalDistance(const double& value);

    // Declaration table (end record included), built on first use from any thread.
    static const Ux::AttrDefinition* attrDefs();
    // Lookup tables: null until initStatics, null again after clearStatics.
    static std::atomic<Ux::KeyTable*> attrNames;
    static std::atomic<line_params_detail::DefinitionMap*> attrDefMap;
    // Taken by every setter of the class (spin count 4000).
    static Kv_1_1::CriticalSection& classLock();
};

class LineCorrespondences_TargetsFromFeaturesParams : public Ux::AttrContainer {
public:
    // The class record; its constructor registers the class with Kv_1_1::ClassRegistry.
    class ClassCreator : public Kv_1_1::UxClass {
    public:
        ClassCreator();
        ~ClassCreator() override;
        Kv_1_1::BaseNode* create() const override;
        void initClassStatics() const override;
        void clearClassStatics() const override;
    };

    explicit LineCorrespondences_TargetsFromFeaturesParams(
        CreateType createType = CREATE_NEW, const LineCorrespondences_TargetsFromFeaturesParams* source = nullptr);
    ~LineCorrespondences_TargetsFromFeaturesParams() override;

    static const Kv_1_1::UxClass* Class();
    static Ux::AttrContainer* checkCreateField(const Kv_1_1::String& name);
    static void initStatics();
    static void clearStatics();

    const Kv_1_1::UxClass* getClassType() const override;
    LineCorrespondences_TargetsFromFeaturesParams* duplicate(CreateType createType) const override;
    void init(CreateType createType, const Ux::AttrContainer* source) override;
    unsigned getAttrToken(const Kv_1_1::String& name) const override;
    const Kv_1_1::String& getAttrName(unsigned token) const override;
    const Ux::AttrDefinition* getAttrDefinition(unsigned token) const override;
    int getNumAttributes() const override;
    int getLastFieldToken() const override;

    double InPlainDistFailLimit() const { return line_params_detail::attributeValue<double>(*this, 1); }
    void InPlainDistFailLimit(const double& value);
    double InPlainDistMaybeLimit() const { return line_params_detail::attributeValue<double>(*this, 2); }
    void InPlainDistMaybeLimit(const double& value);
    double PtToPlaneDistFailLimit() const { return line_params_detail::attributeValue<double>(*this, 3); }
    void PtToPlaneDistFailLimit(const double& value);
    double PtToPlaneDistMaybeLimit() const { return line_params_detail::attributeValue<double>(*this, 4); }
    void PtToPlaneDistMaybeLimit(const double& value);
    double OverlapFailLimit() const { return line_params_detail::attributeValue<double>(*this, 5); }
    void OverlapFailLimit(const double& value);
    double OverlapMaybeLimit() const { return line_params_detail::attributeValue<double>(*this, 6); }
    void OverlapMaybeLimit(const double& value);
    double RayOverlap() const { return line_params_detail::attributeValue<double>(*this, 7); }
    void RayOverlap(const double& value);

    // Declaration table (end record included), built on first use from any thread.
    static const Ux::AttrDefinition* attrDefs();
    // Lookup tables: null until initStatics, null again after clearStatics.
    static std::atomic<Ux::KeyTable*> attrNames;
    static std::atomic<line_params_detail::DefinitionMap*> attrDefMap;
    // Taken by every setter of the class (spin count 4000).
    static Kv_1_1::CriticalSection& classLock();
};

class LineCorrespondences_TemporarySplitOfFeatureParams : public Ux::AttrContainer {
public:
    // The class record; its constructor registers the class with Kv_1_1::ClassRegistry.
    class ClassCreator : public Kv_1_1::UxClass {
    public:
        ClassCreator();
        ~ClassCreator() override;
        Kv_1_1::BaseNode* create() const override;
        void initClassStatics() const override;
        void clearClassStatics() const override;
    };

    explicit LineCorrespondences_TemporarySplitOfFeatureParams(
        CreateType createType = CREATE_NEW, const LineCorrespondences_TemporarySplitOfFeatureParams* source = nullptr);
    ~LineCorrespondences_TemporarySplitOfFeatureParams() override;

    static const Kv_1_1::UxClass* Class();
    static Ux::AttrContainer* checkCreateField(const Kv_1_1::String& name);
    static void initStatics();
    static void clearStatics();

    const Kv_1_1::UxClass* getClassType() const override;
    LineCorrespondences_TemporarySplitOfFeatureParams* duplicate(CreateType createType) const override;
    void init(CreateType createType, const Ux::AttrContainer* source) override;
    unsigned getAttrToken(const Kv_1_1::String& name) const override;
    const Kv_1_1::String& getAttrName(unsigned token) const override;
    const Ux::AttrDefinition* getAttrDefinition(unsigned token) const override;
    int getNumAttributes() const override;
    int getLastFieldToken() const override;

    double TimeThreshold() const { return line_params_detail::attributeValue<double>(*this, 1); }
    void TimeThreshold(const double& value);
    int MaxNumberUnsuccesfulAttempts() const { return line_params_detail::attributeValue<int>(*this, 2); }
    void MaxNumberUnsuccesfulAttempts(const int& value);
    int MinNumLinesInPlane() const { return line_params_detail::attributeValue<int>(*this, 3); }
    void MinNumLinesInPlane(const int& value);
    double RansacDistanceThresh() const { return line_params_detail::attributeValue<double>(*this, 4); }
    void RansacDistanceThresh(const double& value);
    double RansacNormalAngleThresh() const { return line_params_detail::attributeValue<double>(*this, 5); }
    void RansacNormalAngleThresh(const double& value);
    int RansacNumIterations() const { return line_params_detail::attributeValue<int>(*this, 6); }
    void RansacNumIterations(const int& value);

    // Declaration table (end record included), built on first use from any thread.
    static const Ux::AttrDefinition* attrDefs();
    // Lookup tables: null until initStatics, null again after clearStatics.
    static std::atomic<Ux::KeyTable*> attrNames;
    static std::atomic<line_params_detail::DefinitionMap*> attrDefMap;
    // Taken by every setter of the class (spin count 4000).
    static Kv_1_1::CriticalSection& classLock();
};

class LineCorrespondences_SpatialLinesCorrespCreationBaseParameters : public Ux::AttrContainer {
public:
    // The class record; its constructor registers the class with Kv_1_1::ClassRegistry.
    class ClassCreator : public Kv_1_1::UxClass {
    public:
        ClassCreator();
        ~ClassCreator() override;
        Kv_1_1::BaseNode* create() const override;
        void initClassStatics() const override;
        void clearClassStatics() const override;
    };

    explicit LineCorrespondences_SpatialLinesCorrespCreationBaseParameters(
        CreateType createType = CREATE_NEW,
        const LineCorrespondences_SpatialLinesCorrespCreationBaseParameters* source = nullptr);
    ~LineCorrespondences_SpatialLinesCorrespCreationBaseParameters() override;

    static const Kv_1_1::UxClass* Class();
    static Ux::AttrContainer* checkCreateField(const Kv_1_1::String& name);
    static void initStatics();
    static void clearStatics();

    const Kv_1_1::UxClass* getClassType() const override;
    LineCorrespondences_SpatialLinesCorrespCreationBaseParameters* duplicate(CreateType createType) const override;
    void init(CreateType createType, const Ux::AttrContainer* source) override;
    unsigned getAttrToken(const Kv_1_1::String& name) const override;
    const Kv_1_1::String& getAttrName(unsigned token) const override;
    const Ux::AttrDefinition* getAttrDefinition(unsigned token) const override;
    int getNumAttributes() const override;
    int getLastFieldToken() const override;
    unsigned getFieldToken(const Kv_1_1::String& name) const override;
    const Kv_1_1::String& getFieldName(unsigned token) const override;
    Kv_1_1::String getFieldRegistryPrefix(const Ux::AttrContainer* child) const override;

    double ShiftLineForDuplication_zDir() const { return line_params_detail::attributeValue<double>(*this, 1); }
    void ShiftLineForDuplication_zDir(const double& value);
    double StatPrecision() const { return line_params_detail::attributeValue<double>(*this, 2); }
    void StatPrecision(const double& value);
    int NrRequCorrForExtractingFeat() const { return line_params_detail::attributeValue<int>(*this, 3); }
    void NrRequCorrForExtractingFeat(const int& value);
    double SubTargetSpatialResolution() const { return line_params_detail::attributeValue<double>(*this, 4); }
    void SubTargetSpatialResolution(const double& value);
    double VoxelSize() const { return line_params_detail::attributeValue<double>(*this, 5); }
    void VoxelSize(const double& value);
    double HokuyoWeight() const { return line_params_detail::attributeValue<double>(*this, 6); }
    void HokuyoWeight(const double& value);
    double QuiboWeight() const { return line_params_detail::attributeValue<double>(*this, 7); }
    void QuiboWeight(const double& value);
    double GetPlaneFeatPopRes() const { return line_params_detail::attributeValue<double>(*this, 8); }
    void GetPlaneFeatPopRes(const double& value);
    double GetPlaneTargPopRes() const { return line_params_detail::attributeValue<double>(*this, 9); }
    void GetPlaneTargPopRes(const double& value);
    int MaxNrScanLinesNotAccept() const { return line_params_detail::attributeValue<int>(*this, 10); }
    void MaxNrScanLinesNotAccept(const int& value);
    double MaxPlaneNormalCorrespondenceAngle() const { return line_params_detail::attributeValue<double>(*this, 11); }
    void MaxPlaneNormalCorrespondenceAngle(const double& value);

    // The child blocks; null when the object was not initialised.
    const LineCorrespondences_QuiboFeatParams* lineCorrespondences_QuiboFeatParams() const;
    LineCorrespondences_QuiboFeatParams* lineCorrespondences_QuiboFeatParams();
    const LineCorrespondences_HokLinesToTargetCorrespParams* lineCorrespondences_HokLinesToTargetCorrespParams() const;
    LineCorrespondences_HokLinesToTargetCorrespParams* lineCorrespondences_HokLinesToTargetCorrespParams();
    const LineCorrespondences_QboLinesToTargetCorrespParams* lineCorrespondences_QboLinesToTargetCorrespParams() const;
    LineCorrespondences_QboLinesToTargetCorrespParams* lineCorrespondences_QboLinesToTargetCorrespParams();
    const LineCorrespondences_TargetsFromFeaturesParams* lineCorrespondences_TargetsFromFeaturesParams() const;
    LineCorrespondences_TargetsFromFeaturesParams* lineCorrespondences_TargetsFromFeaturesParams();
    const LineCorrespondences_IntersectParams* lineCorrespondences_IntersectParams() const;
    LineCorrespondences_IntersectParams* lineCorrespondences_IntersectParams();
    const LineCorrespondences_TemporarySplitOfFeatureParams* lineCorrespondences_TemporarySplitOfFeatureParams() const;
    LineCorrespondences_TemporarySplitOfFeatureParams* lineCorrespondences_TemporarySplitOfFeatureParams();
    const LineCorrespondences_FindFeaturesBasedOnLineImageParams*
    lineCorrespondences_FindFeaturesBasedOnLineImageParams() const;
    LineCorrespondences_FindFeaturesBasedOnLineImageParams* lineCorrespondences_FindFeaturesBasedOnLineImageParams();
    const LineCorrespondences_FeatureAntiCorrespondParams* lineCorrespondences_FeatureAntiCorrespondParams() const;
    LineCorrespondences_FeatureAntiCorrespondParams* lineCorrespondences_FeatureAntiCorrespondParams();
    const LineCorrespondences_ColCorrespondParams* lineCorrespondences_ColCorrespondParams() const;
    LineCorrespondences_ColCorrespondParams* lineCorrespondences_ColCorrespondParams();
    const LineCorrespondences_ConvertToBaseLineParams* lineCorrespondences_ConvertToBaseLineParams() const;
    LineCorrespondences_ConvertToBaseLineParams* lineCorrespondences_ConvertToBaseLineParams();

    // Declaration table (end record included), built on first use from any thread.
    static const Ux::AttrDefinition* attrDefs();
    static const Ux::FieldDefinition* fieldDefs();
    // Lookup tables: null until initStatics, null again after clearStatics.
    static std::atomic<Ux::KeyTable*> attrNames;
    static std::atomic<line_params_detail::DefinitionMap*> attrDefMap;
    static std::atomic<Ux::KeyTable*> fieldNames;
    // Taken by every setter of the class (spin count 4000).
    static Kv_1_1::CriticalSection& classLock();
};

class LineCorrespondences_SpatialLinesCorrespCreationParameters
    : public LineCorrespondences_SpatialLinesCorrespCreationBaseParameters {
public:
    // The class record; its constructor registers the class with Kv_1_1::ClassRegistry.
    class ClassCreator : public Kv_1_1::UxClass {
    public:
        ClassCreator();
        ~ClassCreator() override;
        Kv_1_1::BaseNode* create() const override;
        void initClassStatics() const override;
        void clearClassStatics() const override;
    };

    explicit LineCorrespondences_SpatialLinesCorrespCreationParameters(
        CreateType createType = CREATE_NEW,
        const LineCorrespondences_SpatialLinesCorrespCreationParameters* source = nullptr);
    ~LineCorrespondences_SpatialLinesCorrespCreationParameters() override;

    static const Kv_1_1::UxClass* Class();
    static Ux::AttrContainer* checkCreateField(const Kv_1_1::String& name);
    static void initStatics();
    static void clearStatics();

    const Kv_1_1::UxClass* getClassType() const override;
    LineCorrespondences_SpatialLinesCorrespCreationParameters* duplicate(CreateType createType) const override;
    void init(CreateType createType, const Ux::AttrContainer* source) override;
    unsigned getAttrToken(const Kv_1_1::String& name) const override;
    const Kv_1_1::String& getAttrName(unsigned token) const override;
    const Ux::AttrDefinition* getAttrDefinition(unsigned token) const override;
    int getNumAttributes() const override;
    int getLastFieldToken() const override;

    double NormalTolerance() const { return line_params_detail::attributeValue<double>(*this, 12); }
    void NormalTolerance(const double& value);
    double MaxDistance() const { return line_params_detail::attributeValue<double>(*this, 13); }
    void MaxDistance(const double& value);
    double MinDeltaDist() const { return line_params_detail::attributeValue<double>(*this, 14); }
    void MinDeltaDist(const double& value);

    // Declaration table (end record included), built on first use from any thread.
    static const Ux::AttrDefinition* attrDefs();
    // Lookup tables: null until initStatics, null again after clearStatics.
    static std::atomic<Ux::KeyTable*> attrNames;
    static std::atomic<line_params_detail::DefinitionMap*> attrDefMap;
    // Taken by every setter of the class (spin count 4000).
    static Kv_1_1::CriticalSection& classLock();
};

class LineCorrespondences_SpatialLinesCorrespZTranslationCreationParameters
    : public LineCorrespondences_SpatialLinesCorrespCreationBaseParameters {
public:
    // The class record; its constructor registers the class with Kv_1_1::ClassRegistry.
    class ClassCreator : public Kv_1_1::UxClass {
    public:
        ClassCreator();
        ~ClassCreator() override;
        Kv_1_1::BaseNode* create() const override;
        void initClassStatics() const override;
        void clearClassStatics() const override;
    };

    explicit LineCorrespondences_SpatialLinesCorrespZTranslationCreationParameters(
        CreateType createType = CREATE_NEW,
        const LineCorrespondences_SpatialLinesCorrespZTranslationCreationParameters* source = nullptr);
    ~LineCorrespondences_SpatialLinesCorrespZTranslationCreationParameters() override;

    static const Kv_1_1::UxClass* Class();
    static Ux::AttrContainer* checkCreateField(const Kv_1_1::String& name);
    static void initStatics();
    static void clearStatics();

    const Kv_1_1::UxClass* getClassType() const override;
    LineCorrespondences_SpatialLinesCorrespZTranslationCreationParameters* duplicate(
        CreateType createType) const override;
    void init(CreateType createType, const Ux::AttrContainer* source) override;
    unsigned getAttrToken(const Kv_1_1::String& name) const override;
    const Kv_1_1::String& getAttrName(unsigned token) const override;
    const Ux::AttrDefinition* getAttrDefinition(unsigned token) const override;
    int getNumAttributes() const override;
    int getLastFieldToken() const override;

    double GlobalNormalDeg() const { return line_params_detail::attributeValue<double>(*this, 12); }
    void GlobalNormalDeg(const double& value);
    double StrictNormalDeg() const { return line_params_detail::attributeValue<double>(*this, 13); }
    void StrictNormalDeg(const double& value);
    double MaxDistance() const { return line_params_detail::attributeValue<double>(*this, 14); }
    void MaxDistance(const double& value);

    // Declaration table (end record included), built on first use from any thread.
    static const Ux::AttrDefinition* attrDefs();
    // Lookup tables: null until initStatics, null again after clearStatics.
    static std::atomic<Ux::KeyTable*> attrNames;
    static std::atomic<line_params_detail::DefinitionMap*> attrDefMap;
    // Taken by every setter of the class (spin count 4000).
    static Kv_1_1::CriticalSection& classLock();
};

}  // namespace Ux::Ambula
