/*
 * Implements the parameter blocks for line correspondences as attribute containers that can be
 * created by class name, copied and queried by name or token. Each class describes its attributes
 * in one static table that ends with a nameless record; init creates the attributes from it, and
 * the setters find them again by token. Name and token lookups use key tables built by initStatics
 * or else the declaration table, and then ask the parent class. A base block has ten child blocks,
 * and two variants extend it with further tokens. An object must be initialised before a setter
 * may be called.
 */
#include "ambula/lines/LineCorrespondencesParams.h"

#include <array>
#include <memory>

#include "ambula/foundation/InternalError.h"
#include "kv/ClassRegistry.h"
#include "kv/Module.h"
#include "ux/ObserverRelationTable.h"

namespace Ux::Ambula {

namespace line_params_detail {
namespace {

// Every attribute record in the tables below carries this one value; only the end records use
// END_FLAGS instead.
constexpr std::uint32_t ATTRIBUTE_FLAGS = 18;
constexpr unsigned LOCK_SPIN_COUNT = 4000;
// The lookups return this for a name they do not know, and the getAttrToken methods take it as the
// signal to ask the parent class. It must therefore be the same value that KeyTable uses for a
// miss.
constexpr unsigned NO_TOKEN = Ux::KeyTable::NO_TOKEN;

// Closes an attribute table. The loops stop at the empty name and never look at the token, which
// in the tables below is one past the last real one, for example 4 after attributes 1 to 3.
Ux::AttrDefinition endRecord(std::uint32_t token) {
    return {token, Kv_1_1::String(), Ux::AttrDefinition::END_TYPE, Ux::AttrDefinition::END_FLAGS};
}

// A child block's record; a child given without a field name is named after its class.
Ux::FieldDefinition fieldRecord(std::uint32_t token, const wchar_t* fieldName, const Kv_1_1::UxClass* childClass) {
    // The fallback also protects the table: an empty field name marks its end, so a record stored
    // without a name would hide itself and all records after it.
    const Kv_1_1::String name(fieldName);
    return {token, name.isEmpty() ? childClass->getName() : name, childClass->getName()};
}

// Walks over a table have no length to go by and depend on this test alone; a table without an end
// record would be read past its last element.
bool isEnd(const Ux::AttrDefinition& d) { return d.name.isEmpty(); }
// Field tables end at an empty field name; the class name in the record is not looked at.
bool isEnd(const Ux::FieldDefinition& d) { return d.fieldName.isEmpty(); }

// Publishes a table built here unless another thread published one first.
template <class T>
void publish(std::atomic<T*>& slot, std::unique_ptr<T> table) {
    // The exchange succeeds only while the slot is still null. The winner gives up ownership to
    // the slot; for the loser the unique_ptr still owns the table and frees it on return, so no
    // table leaks or replaces one that readers may already hold.
    T* expected = nullptr;
    if (slot.compare_exchange_strong(expected, table.get())) table.release();
}

// Takes the pointer out of the slot before deleting it, so two calls cannot delete the same table,
// and an empty slot is just a delete of null. No lookup may still be using the table, since
// readers take no lock and hold no reference.
template <class T>
void clear(std::atomic<T*>& slot) {
    delete slot.exchange(nullptr);
}

// Fills the name table and the definition map from one declaration table, each only if its slot is
// empty, so repeated calls change nothing. The map stores pointers to the records themselves; defs
// must therefore outlive its use, which the static arrays in the attrDefs methods provide for.
void buildTables(const Ux::AttrDefinition* defs, std::atomic<Ux::KeyTable*>& names, std::atomic<DefinitionMap*>& map) {
    // This check merely saves work. Two threads can both see null and both build a table; publish
    // then decides which one stays.
    if (names.load() == nullptr) {
        auto table = std::make_unique<Ux::KeyTable>();
        for (const Ux::AttrDefinition* d = defs; !isEnd(*d); ++d) table->addEntry(d->token, d->name);
        publish(names, std::move(table));
    }
    // Tested separately from the names, because the two slots are published one after the other
    // and another thread may have filled only the first.
    if (map.load() == nullptr) {
        auto table = std::make_unique<DefinitionMap>();
        for (const Ux::AttrDefinition* d = defs; !isEnd(*d); ++d) table->emplace(d->token, d);
        publish(map, std::move(table));
    }
}

void buildFieldTable(const Ux::FieldDefinition* defs, std::atomic<Ux::KeyTable*>& names) {
    // Child blocks need only the name table: there is no definition map for fields, so one early
    // return is enough.
    if (names.load() != nullptr) return;
    auto table = std::make_unique<Ux::KeyTable>();
    for (const Ux::FieldDefinition* d = defs; !isEnd(*d); ++d) table->addEntry(d->token, d->fieldName);
    publish(names, std::move(table));
}

void clearTables(std::atomic<Ux::KeyTable*>& names, std::atomic<DefinitionMap*>& map) {
    // The slots are empty again afterwards. Names and tokens can still be resolved from the
    // declaration table, but definitionOf finds nothing until buildTables has run once more.
    clear(names);
    clear(map);
}

void clearFieldTable(std::atomic<Ux::KeyTable*>& names) { clear(names); }

// Lookups: the key table when it exists, else the declaration table itself.
unsigned tokenOf(const std::atomic<Ux::KeyTable*>& names, const Ux::AttrDefinition* defs, const Kv_1_1::String& name) {
    // The acquire load pairs with the exchange in publish, so a thread that sees the pointer also
    // sees the filled table. Once the table exists its answer is final and the declarations are
    // not searched as well.
    if (const Ux::KeyTable* table = names.load(std::memory_order_acquire)) return table->keyToToken(name);
    if (name.isEmpty()) return NO_TOKEN;
    // Compares name by name up to the end record. For the three attributes of
    // LineCorrespondences_ColCorrespondParams, AcceptDistCorresp is found on the second step and
    // gives 2.
    for (const Ux::AttrDefinition* d = defs; !isEnd(*d); ++d)
        if (d->name == name) return d->token;
    return NO_TOKEN;
}

// Returns a pointer so that a miss can be told from a name: null sends the caller to its parent
// class. The string belongs to the key table or the declaration table, so a pointer from the key
// table must not be kept beyond the clearing of the tables.
const Kv_1_1::String* nameOf(const std::atomic<Ux::KeyTable*>& names, const Ux::AttrDefinition* defs, unsigned token) {
    if (const Ux::KeyTable* table = names.load(std::memory_order_acquire)) {
        const Kv_1_1::String& name = table->tokenToKey(token);
        return name.isEmpty() ? nullptr : &name;
    }
    // The loop ends before the end record, so its token counts as unknown: with attributes 1 to 3,
    // token 4 gives null.
    for (const Ux::AttrDefinition* d = defs; !isEnd(*d); ++d)
        if (d->token == token) return &d->name;
    return nullptr;
}

// Unlike the name lookups this one has no fallback to the declarations: as long as the map is not
// built it reports null even for declared tokens, and the caller turns to its parent class.
const Ux::AttrDefinition* definitionOf(const std::atomic<DefinitionMap*>& map, unsigned token) {
    const DefinitionMap* table = map.load(std::memory_order_acquire);
    if (table == nullptr) return nullptr;
    const auto it = table->find(token);
    return it != table->end() ? it->second : nullptr;
}

// Works like tokenOf but does not screen out an empty name; getFieldToken does that before
// calling.
unsigned fieldTokenOf(const std::atomic<Ux::KeyTable*>& names, const Ux::FieldDefinition* defs,
                      const Kv_1_1::String& name) {
    if (const Ux::KeyTable* table = names.load(std::memory_order_acquire)) return table->keyToToken(name);
    for (const Ux::FieldDefinition* d = defs; !isEnd(*d); ++d)
        if (d->fieldName == name) return d->token;
    return NO_TOKEN;
}

// Field tokens start at 0, not 1, so 0 is a valid argument here and must not be read as missing.
const Kv_1_1::String* fieldNameOf(const std::atomic<Ux::KeyTable*>& names, const Ux::FieldDefinition* defs,
                                  unsigned token) {
    if (const Ux::KeyTable* table = names.load(std::memory_order_acquire)) {
        const Kv_1_1::String& name = table->tokenToKey(token);
        return name.isEmpty() ? nullptr : &name;
    }
    for (const Ux::FieldDefinition* d = defs; !isEnd(*d); ++d)
        if (d->token == token) return &d->fieldName;
    return nullptr;
}

// Sets a declared attribute under the declaring class's lock.
template <class T>
void setAttributeValue(Ux::AttrContainer& container, Kv_1_1::CriticalSection& lock, unsigned token,
                       const wchar_t* function, const T& value) {
    // The lock is per class, not per object: two objects of the same class wait for each other. It
    // is taken before the lookup and held to the end of the function, so finding the attribute and
    // writing it form one step for all setters of that class.
    Kv_1_1::CriticalSectionLock guard(lock);
    Ux::Attribute* attribute = container.getAttribute(token);
    // Null means that init has not created the attribute. The kind check makes the static_cast
    // below valid; it fails when T does not match the type in the class's table, for instance an
    // int setter on a DOUBLE record. Both cases throw the same message, with the setter's name in
    // it.
    if (attribute == nullptr || !attribute->isKindOf(Ux::Attr<T>::Class())) {
        Kv_1_1::String message(L"The attribute ");
        message << function << L" does not exist: the object was not initialised.";
        AMBULA_THROW_AS(function, message);
    }
    static_cast<Ux::Attr<T>*>(attribute)->setValue(value, nullptr, nullptr);
}

// A new, initialised object of the class: a copy of the source, or with CREATE_EMPTY the
// defaults. Handed out with no reference, as made by new.
template <class X>
X* duplicateObject(const X& source, Kv_1_1::BaseNode::CreateType createType) {
    // A null source tells the constructor and init to start from scratch, so CREATE_EMPTY never
    // passes on the values of the original.
    const X* from = createType == Kv_1_1::BaseNode::CREATE_EMPTY ? nullptr : &source;
    auto* copy = new X(createType, from);
    // If init throws, the caller has no pointer yet, so the half-built object is deleted here
    // before the exception goes on.
    try {
        copy->init(createType, from);
    } catch (...) {
        delete copy;
        throw;
    }
    return copy;
}

// The child block of a field token when it is of class C, else null.
template <class C>
C* childBlock(const Ux::AttrContainer& container, unsigned token) {
    // The check against C guards the static_cast and turns an absent child or one of another class
    // into null, so callers must test the result. The container is const but the child comes back
    // writable; the const accessors restore the const through their return type.
    Ux::AttrContainer* child = container.getField(token);
    return child != nullptr && child->isKindOf(C::Class()) ? static_cast<C*>(child) : nullptr;
}

}  // namespace
}  // namespace line_params_detail

namespace {

// The one module record that every class record names.
const Kv_1_1::Module& classModule() {
    // Built on first use, by one thread only, as the language guarantees for local statics. Each
    // Class method calls this before creating its own record, so the module is constructed earlier
    // and, by the reverse order of destruction at exit, outlives all the records.
    static const Kv_1_1::Module module;
    return module;
}

}  // namespace

// --- LineCorrespondences_ColCorrespondParams -------------------------------------------------------------

std::atomic<Ux::KeyTable*> LineCorrespondences_ColCorrespondParams::attrNames{nullptr};
// Both slots hold null from constant initialisation, before any constructor of a static object
// runs. A lookup made early during start-up therefore sees an empty slot and not garbage.
std::atomic<line_params_detail::DefinitionMap*> LineCorrespondences_ColCorrespondParams::attrDefMap{nullptr};

// Asking for the parent's record here makes sure that it exists before this record names it. The
// record then adds itself to the registry, so constructing it is all that registration takes.
LineCorrespondences_ColCorrespondParams::ClassCreator::ClassCreator()
    : Kv_1_1::UxClass(L"LineCorrespondences_ColCorrespondParams", Ux::AttrContainer::Class(), classModule(),
                      Kv_1_1::ClassVersion(0)) {
    Kv_1_1::ClassRegistry::add(this);
}
// The record is a static object, so this runs at exit and frees the lookup tables, which the plain
// atomic pointers would not do by themselves.
LineCorrespondences_ColCorrespondParams::ClassCreator::~ClassCreator() {
    LineCorrespondences_ColCorrespondParams::clearStatics();
}
// Makes an object without attributes. The caller has to run init before using a setter, else
// setAttributeValue throws.
Kv_1_1::BaseNode* LineCorrespondences_ColCorrespondParams::ClassCreator::create() const {
    return new LineCorrespondences_ColCorrespondParams(CREATE_NEW, nullptr);
}
// Lets code that holds only the class record build the tables without knowing the class; the work
// is done in the static method of the outer class.
void LineCorrespondences_ColCorrespondParams::ClassCreator::initClassStatics() const {
    LineCorrespondences_ColCorrespondParams::initStatics();
}
// Can be followed by initClassStatics again, since clearing leaves the slots null and buildTables
// fills null slots.
void LineCorrespondences_ColCorrespondParams::ClassCreator::clearClassStatics() const {
    LineCorrespondences_ColCorrespondParams::clearStatics();
}

// Only passes its arguments on. The attributes come from init, which duplicateObject calls right
// after construction with the same arguments.
LineCorrespondences_ColCorrespondParams::LineCorrespondences_ColCorrespondParams(
    CreateType createType, const LineCorrespondences_ColCorrespondParams* source)
    : Ux::AttrContainer(createType, source) {}
LineCorrespondences_ColCorrespondParams::~LineCorrespondences_ColCorrespondParams() = default;

const Kv_1_1::UxClass* LineCorrespondences_ColCorrespondParams::Class() {
    // The result is dropped on purpose; the call is there for its place before the record.
    classModule();
    static const ClassCreator creator;
    return &creator;
}

// A factory by name: a name other than this class's own gives null, so a caller can try several
// classes in turn. The object is handed out as made by new, without attributes.
Ux::AttrContainer* LineCorrespondences_ColCorrespondParams::checkCreateField(const Kv_1_1::String& name) {
    return name == Class()->getName() ? new LineCorrespondences_ColCorrespondParams(CREATE_NEW, nullptr) : nullptr;
}

// Optional for names and tokens, which can be read from the declarations, but getAttrDefinition
// needs it to find this class's own records.
void LineCorrespondences_ColCorrespondParams::initStatics() {
    line_params_detail::buildTables(attrDefs(), attrNames, attrDefMap);
}

void LineCorrespondences_ColCorrespondParams::clearStatics() { line_params_detail::clearTables(attrNames, attrDefMap); }

const Kv_1_1::UxClass* LineCorrespondences_ColCorrespondParams::getClassType() const { return Class(); }

// The covariant return type spares callers a cast. CREATE_EMPTY gives an object with the defaults
// set in init, whatever values this one holds.
LineCorrespondences_ColCorrespondParams* LineCorrespondences_ColCorrespondParams::duplicate(
    CreateType createType) const {
    return line_params_detail::duplicateObject<LineCorrespondences_ColCorrespondParams>(*this, createType);
}

// Runs in a fixed order: parent first, then this class's attributes, then defaults. The defaults
// go through the setters, which throw unless createAttributes has already made tokens 1 to 3. A
// copy gets no defaults, as they would overwrite the values taken from the source.
void LineCorrespondences_ColCorrespondParams::init(CreateType createType, const Ux::AttrContainer* source) {
    // duplicateObject has already done this for its own calls; repeating it gives the same result
    // when init is called directly with CREATE_EMPTY and a source.
    if (createType == CREATE_EMPTY) source = nullptr;
    Ux::registerAttributeTypes();
    // Covers the creation steps only. It is closed by hand before the defaults, so the setter
    // calls below run outside the guard.
    Ux::BlockUpdateObservers guard(Ux::Observer::srcToCopyTable(), this, source);
    Ux::AttrContainer::init(createType, source);
    createAttributes(attrDefs(), createType, source);
    guard.close();
    // From here on the object is known to be fresh. Only fresh objects are named after their
    // class; a copy keeps the name it has at this point.
    if (source != nullptr) return;
    setName(getClassType()->getName(), 0);
    // By default the second distance is ten times the first, 0.05 against 0.005. The setters do
    // not keep that ratio.
    AcceptAngle(0.01);
    AcceptDistCorresp(0.005);
    AcceptDistAntiCorresp(0.05);
}

// Own attributes win over inherited ones of the same name, because the parent is asked only after
// a miss. AcceptAngle gives 1 here; a name unknown to this class gets whatever AttrContainer
// answers.
unsigned LineCorrespondences_ColCorrespondParams::getAttrToken(const Kv_1_1::String& name) const {
    const unsigned token = line_params_detail::tokenOf(attrNames, attrDefs(), name);
    return token != NO_TOKEN ? token : Ux::AttrContainer::getAttrToken(name);
}

// A null from nameOf is never dereferenced but sent to AttrContainer, which decides what reference
// an unknown token gets.
const Kv_1_1::String& LineCorrespondences_ColCorrespondParams::getAttrName(unsigned token) const {
    const Kv_1_1::String* name = line_params_detail::nameOf(attrNames, attrDefs(), token);
    return name != nullptr ? *name : Ux::AttrContainer::getAttrName(token);
}

// Needs the definition map. Before initStatics has run or after clearStatics, even tokens 1 to 3
// are passed on to AttrContainer.
const Ux::AttrDefinition* LineCorrespondences_ColCorrespondParams::getAttrDefinition(unsigned token) const {
    const Ux::AttrDefinition* definition = line_params_detail::definitionOf(attrDefMap, token);
    return definition != nullptr ? definition : Ux::AttrContainer::getAttrDefinition(token);
}

// Must agree with the number of real records in attrDefs; the end record is not counted, so four
// array elements mean three attributes.
int LineCorrespondences_ColCorrespondParams::getNumAttributes() const { return 3; }
// No child blocks: -1 is one below the first field token 0, so a loop from 0 up to this value does
// nothing.
int LineCorrespondences_ColCorrespondParams::getLastFieldToken() const { return -1; }

// The literal token has to match the AcceptAngle record in attrDefs, and the template type its
// DOUBLE type. Nothing checks the pairing at compile time: a wrong type throws at run time, while
// a wrong token of the same type would set another attribute.
void LineCorrespondences_ColCorrespondParams::AcceptAngle(const double& value) {
    line_params_detail::setAttributeValue<double>(*this, classLock(), 1,
                                                  L"LineCorrespondences_ColCorrespondParams::AcceptAngle", value);
}
// The text passed along serves only the exception; when the method is renamed it must be changed
// by hand.
void LineCorrespondences_ColCorrespondParams::AcceptDistCorresp(const double& value) {
    line_params_detail::setAttributeValue<double>(*this, classLock(), 2,
                                                  L"LineCorrespondences_ColCorrespondParams::AcceptDistCorresp", value);
}
void LineCorrespondences_ColCorrespondParams::AcceptDistAntiCorresp(const double& value) {
    line_params_detail::setAttributeValue<double>(
        *this, classLock(), 3, L"LineCorrespondences_ColCorrespondParams::AcceptDistAntiCorresp", value);
}

// Tokens run from 1 in the order of the records. Adding an attribute means a new record before the
// end record, a larger array, a new end token, a setter, and changes to getNumAttributes and init.
const Ux::AttrDefinition* LineCorrespondences_ColCorrespondParams::attrDefs() {
    // Static, so the record addresses stay fixed for the definition map.
    static const std::array<Ux::AttrDefinition, 4> definitions{{
        {1, Kv_1_1::String(L"AcceptAngle"), Ux::AttrTypes::DOUBLE, line_params_detail::ATTRIBUTE_FLAGS},
        {2, Kv_1_1::String(L"AcceptDistCorresp"), Ux::AttrTypes::DOUBLE, line_params_detail::ATTRIBUTE_FLAGS},
        {3, Kv_1_1::String(L"AcceptDistAntiCorresp"), Ux::AttrTypes::DOUBLE, line_params_detail::ATTRIBUTE_FLAGS},
        line_params_detail::endRecord(4),
    }};
    return definitions.data();
}

// Being local, the lock is created on first use, so a setter called during static initialisation
// elsewhere finds it ready.
Kv_1_1::CriticalSection& LineCorrespondences_ColCorrespondParams::classLock() {
    static Kv_1_1::CriticalSection lock(line_params_detail::LOCK_SPIN_COUNT);
    return lock;
}

// --- LineCorrespondences_ConvertToBaseLineParams ---------------------------------------------------------

std::atomic<Ux::KeyTable*> LineCorrespondences_ConvertToBaseLineParams::attrNames{nullptr};
// Each class has slots of its own. They cannot be shared, since tokens repeat between classes: 1
// is AcceptRadius here and AcceptAngle in LineCorrespondences_ColCorrespondParams.
std::atomic<line_params_detail::DefinitionMap*> LineCorrespondences_ConvertToBaseLineParams::attrDefMap{nullptr};

// The name in this literal is what checkCreateField compares with and what init uses as the name
// of a fresh object, so changing it changes both.
LineCorrespondences_ConvertToBaseLineParams::ClassCreator::ClassCreator()
    : Kv_1_1::UxClass(L"LineCorrespondences_ConvertToBaseLineParams", Ux::AttrContainer::Class(), classModule(),
                      Kv_1_1::ClassVersion(0)) {
    Kv_1_1::ClassRegistry::add(this);
}
LineCorrespondences_ConvertToBaseLineParams::ClassCreator::~ClassCreator() {
    LineCorrespondences_ConvertToBaseLineParams::clearStatics();
}
Kv_1_1::BaseNode* LineCorrespondences_ConvertToBaseLineParams::ClassCreator::create() const {
    return new LineCorrespondences_ConvertToBaseLineParams(CREATE_NEW, nullptr);
}
void LineCorrespondences_ConvertToBaseLineParams::ClassCreator::initClassStatics() const {
    LineCorrespondences_ConvertToBaseLineParams::initStatics();
}
void LineCorrespondences_ConvertToBaseLineParams::ClassCreator::clearClassStatics() const {
    LineCorrespondences_ConvertToBaseLineParams::clearStatics();
}

LineCorrespondences_ConvertToBaseLineParams::LineCorrespondences_ConvertToBaseLineParams(
    CreateType createType, const LineCorrespondences_ConvertToBaseLineParams* source)
    : Ux::AttrContainer(createType, source) {}
LineCorrespondences_ConvertToBaseLineParams::~LineCorrespondences_ConvertToBaseLineParams() = default;

// The first call constructs the record and thereby registers the class; later calls just return
// the same address.
const Kv_1_1::UxClass* LineCorrespondences_ConvertToBaseLineParams::Class() {
    classModule();
    static const ClassCreator creator;
    return &creator;
}

// Asking for the name goes through Class, so even a call that returns null registers this class if
// it was not registered yet.
Ux::AttrContainer* LineCorrespondences_ConvertToBaseLineParams::checkCreateField(const Kv_1_1::String& name) {
    return name == Class()->getName() ? new LineCorrespondences_ConvertToBaseLineParams(CREATE_NEW, nullptr) : nullptr;
}

void LineCorrespondences_ConvertToBaseLineParams::initStatics() {
    line_params_detail::buildTables(attrDefs(), attrNames, attrDefMap);
}

// May run twice, once through the record and once at exit; the second call finds empty slots and
// deletes nothing.
void LineCorrespondences_ConvertToBaseLineParams::clearStatics() {
    line_params_detail::clearTables(attrNames, attrDefMap);
}

const Kv_1_1::UxClass* LineCorrespondences_ConvertToBaseLineParams::getClassType() const { return Class(); }

// If init throws inside, no object is returned and none leaks: duplicateObject deletes the copy
// and lets the exception pass.
LineCorrespondences_ConvertToBaseLineParams* LineCorrespondences_ConvertToBaseLineParams::duplicate(
    CreateType createType) const {
    return line_params_detail::duplicateObject<LineCorrespondences_ConvertToBaseLineParams>(*this, createType);
}

// Creates tokens 1 and 2 from the table, then sets defaults on a fresh object only. A duplicate
// made after AcceptRadius(1e-3) is not set back to 1e-7; one made with CREATE_EMPTY has 1e-7
// again.
void LineCorrespondences_ConvertToBaseLineParams::init(CreateType createType, const Ux::AttrContainer* source) {
    if (createType == CREATE_EMPTY) source = nullptr;
    Ux::registerAttributeTypes();
    Ux::BlockUpdateObservers guard(Ux::Observer::srcToCopyTable(), this, source);
    Ux::AttrContainer::init(createType, source);
    createAttributes(attrDefs(), createType, source);
    guard.close();
    if (source != nullptr) return;
    setName(getClassType()->getName(), 0);
    // With six decimals 1e-7 already shows as 0, so these two are best displayed or stored as text
    // in exponent form.
    AcceptRadius(1e-7);
    AcceptAngle(1e-5);
}

// AcceptAngle yields 2 in this class. Code that stores tokens must store the class with them,
// because the same name has token 1 elsewhere.
unsigned LineCorrespondences_ConvertToBaseLineParams::getAttrToken(const Kv_1_1::String& name) const {
    const unsigned token = line_params_detail::tokenOf(attrNames, attrDefs(), name);
    return token != NO_TOKEN ? token : Ux::AttrContainer::getAttrToken(name);
}

const Kv_1_1::String& LineCorrespondences_ConvertToBaseLineParams::getAttrName(unsigned token) const {
    const Kv_1_1::String* name = line_params_detail::nameOf(attrNames, attrDefs(), token);
    return name != nullptr ? *name : Ux::AttrContainer::getAttrName(token);
}

// A record found here lies in the static array in attrDefs, so it keeps its address from call to
// call and is not the caller's to delete.
const Ux::AttrDefinition* LineCorrespondences_ConvertToBaseLineParams::getAttrDefinition(unsigned token) const {
    const Ux::AttrDefinition* definition = line_params_detail::definitionOf(attrDefMap, token);
    return definition != nullptr ? definition : Ux::AttrContainer::getAttrDefinition(token);
}

int LineCorrespondences_ConvertToBaseLineParams::getNumAttributes() const { return 2; }
int LineCorrespondences_ConvertToBaseLineParams::getLastFieldToken() const { return -1; }

// Writes token 1 under this class's lock; setters of the other child blocks use other locks and
// are not held up.
void LineCorrespondences_ConvertToBaseLineParams::AcceptRadius(const double& value) {
    line_params_detail::setAttributeValue<double>(*this, classLock(), 1,
                                                  L"LineCorrespondences_ConvertToBaseLineParams::AcceptRadius", value);
}
void LineCorrespondences_ConvertToBaseLineParams::AcceptAngle(const double& value) {
    line_params_detail::setAttributeValue<double>(*this, classLock(), 2,
                                                  L"LineCorrespondences_ConvertToBaseLineParams::AcceptAngle", value);
}

// A third attribute would take token 3, which the end record has now, and move the end record to
// 4.
const Ux::AttrDefinition* LineCorrespondences_ConvertToBaseLineParams::attrDefs() {
    static const std::array<Ux::AttrDefinition, 3> definitions{{
        {1, Kv_1_1::String(L"AcceptRadius"), Ux::AttrTypes::DOUBLE, line_params_detail::ATTRIBUTE_FLAGS},
        {2, Kv_1_1::String(L"AcceptAngle"), Ux::AttrTypes::DOUBLE, line_params_detail::ATTRIBUTE_FLAGS},
        line_params_detail::endRecord(3),
    }};
    return definitions.data();
}

Kv_1_1::CriticalSection& LineCorrespondences_ConvertToBaseLineParams::classLock() {
    static Kv_1_1::CriticalSection lock(line_params_detail::LOCK_SPIN_COUNT);
    return lock;
}

// --- LineCorrespondences_FeatureAntiCorrespondParams -----------------------------------------------------

std::atomic<Ux::KeyTable*> LineCorrespondences_FeatureAntiCorrespondParams::attrNames{nullptr};
// Filled by initStatics with one pointer per record, four in all, and emptied by clearStatics.
std::atomic<line_params_detail::DefinitionMap*> LineCorrespondences_FeatureAntiCorrespondParams::attrDefMap{nullptr};

LineCorrespondences_FeatureAntiCorrespondParams::ClassCreator::ClassCreator()
    : Kv_1_1::UxClass(L"LineCorrespondences_FeatureAntiCorrespondParams", Ux::AttrContainer::Class(), classModule(),
                      Kv_1_1::ClassVersion(0)) {
    Kv_1_1::ClassRegistry::add(this);
}
LineCorrespondences_FeatureAntiCorrespondParams::ClassCreator::~ClassCreator() {
    LineCorrespondences_FeatureAntiCorrespondParams::clearStatics();
}
Kv_1_1::BaseNode* LineCorrespondences_FeatureAntiCorrespondParams::ClassCreator::create() const {
    return new LineCorrespondences_FeatureAntiCorrespondParams(CREATE_NEW, nullptr);
}
void LineCorrespondences_FeatureAntiCorrespondParams::ClassCreator::initClassStatics() const {
    LineCorrespondences_FeatureAntiCorrespondParams::initStatics();
}
void LineCorrespondences_FeatureAntiCorrespondParams::ClassCreator::clearClassStatics() const {
    LineCorrespondences_FeatureAntiCorrespondParams::clearStatics();
}

LineCorrespondences_FeatureAntiCorrespondParams::LineCorrespondences_FeatureAntiCorrespondParams(
    CreateType createType, const LineCorrespondences_FeatureAntiCorrespondParams* source)
    : Ux::AttrContainer(createType, source) {}
LineCorrespondences_FeatureAntiCorrespondParams::~LineCorrespondences_FeatureAntiCorrespondParams() = default;

const Kv_1_1::UxClass* LineCorrespondences_FeatureAntiCorrespondParams::Class() {
    classModule();
    static const ClassCreator creator;
    return &creator;
}

Ux::AttrContainer* LineCorrespondences_FeatureAntiCorrespondParams::checkCreateField(const Kv_1_1::String& name) {
    return name == Class()->getName() ? new LineCorrespondences_FeatureAntiCorrespondParams(CREATE_NEW, nullptr)
                                      : nullptr;
}

// Can be called more than once, as filled slots are skipped.
void LineCorrespondences_FeatureAntiCorrespondParams::initStatics() {
    line_params_detail::buildTables(attrDefs(), attrNames, attrDefMap);
}

void LineCorrespondences_FeatureAntiCorrespondParams::clearStatics() {
    line_params_detail::clearTables(attrNames, attrDefMap);
}

const Kv_1_1::UxClass* LineCorrespondences_FeatureAntiCorrespondParams::getClassType() const { return Class(); }

LineCorrespondences_FeatureAntiCorrespondParams* LineCorrespondences_FeatureAntiCorrespondParams::duplicate(
    CreateType createType) const {
    return line_params_detail::duplicateObject<LineCorrespondences_FeatureAntiCorrespondParams>(*this, createType);
}

// MaxBreakCount is set through Attr<int>, the other three through Attr<double>; createAttributes
// must therefore have made each with the type from its record before the defaults follow.
void LineCorrespondences_FeatureAntiCorrespondParams::init(CreateType createType, const Ux::AttrContainer* source) {
    if (createType == CREATE_EMPTY) source = nullptr;
    Ux::registerAttributeTypes();
    Ux::BlockUpdateObservers guard(Ux::Observer::srcToCopyTable(), this, source);
    Ux::AttrContainer::init(createType, source);
    createAttributes(attrDefs(), createType, source);
    guard.close();
    // Returning here protects changed values in a copy: with DeltaT at 0.1 in the source, running
    // on would put it back to 0.04.
    if (source != nullptr) return;
    setName(getClassType()->getName(), 0);
    MaxBreakCount(4);
    NormalAcc(5.0);
    DeltaT(0.04);
    DistPlanes(0.02);
}

// For the four names declared here the result is the same with or without initStatics, since
// tokenOf reads the declarations when there is no key table. All other names are left to
// AttrContainer.
unsigned LineCorrespondences_FeatureAntiCorrespondParams::getAttrToken(const Kv_1_1::String& name) const {
    const unsigned token = line_params_detail::tokenOf(attrNames, attrDefs(), name);
    return token != NO_TOKEN ? token : Ux::AttrContainer::getAttrToken(name);
}

const Kv_1_1::String& LineCorrespondences_FeatureAntiCorrespondParams::getAttrName(unsigned token) const {
    const Kv_1_1::String* name = line_params_detail::nameOf(attrNames, attrDefs(), token);
    return name != nullptr ? *name : Ux::AttrContainer::getAttrName(token);
}

const Ux::AttrDefinition* LineCorrespondences_FeatureAntiCorrespondParams::getAttrDefinition(unsigned token) const {
    const Ux::AttrDefinition* definition = line_params_detail::definitionOf(attrDefMap, token);
    return definition != nullptr ? definition : Ux::AttrContainer::getAttrDefinition(token);
}

int LineCorrespondences_FeatureAntiCorrespondParams::getNumAttributes() const { return 4; }
int LineCorrespondences_FeatureAntiCorrespondParams::getLastFieldToken() const { return -1; }

// An int attribute: the template argument must be int, since Attr<double> is another class and the
// kind check would throw.
void LineCorrespondences_FeatureAntiCorrespondParams::MaxBreakCount(const int& value) {
    line_params_detail::setAttributeValue<int>(
        *this, classLock(), 1, L"LineCorrespondences_FeatureAntiCorrespondParams::MaxBreakCount", value);
}
void LineCorrespondences_FeatureAntiCorrespondParams::NormalAcc(const double& value) {
    line_params_detail::setAttributeValue<double>(*this, classLock(), 2,
                                                  L"LineCorrespondences_FeatureAntiCorrespondParams::NormalAcc", value);
}
void LineCorrespondences_FeatureAntiCorrespondParams::DeltaT(const double& value) {
    line_params_detail::setAttributeValue<double>(*this, classLock(), 3,
                                                  L"LineCorrespondences_FeatureAntiCorrespondParams::DeltaT", value);
}
void LineCorrespondences_FeatureAntiCorrespondParams::DistPlanes(const double& value) {
    line_params_detail::setAttributeValue<double>(
        *this, classLock(), 4, L"LineCorrespondences_FeatureAntiCorrespondParams::DistPlanes", value);
}

// The INT type of the first record and the int in the MaxBreakCount setter belong together and
// must be changed together.
const Ux::AttrDefinition* LineCorrespondences_FeatureAntiCorrespondParams::attrDefs() {
    static const std::array<Ux::AttrDefinition, 5> definitions{{
        {1, Kv_1_1::String(L"MaxBreakCount"), Ux::AttrTypes::INT, line_params_detail::ATTRIBUTE_FLAGS},
        {2, Kv_1_1::String(L"NormalAcc"), Ux::AttrTypes::DOUBLE, line_params_detail::ATTRIBUTE_FLAGS},
        {3, Kv_1_1::String(L"DeltaT"), Ux::AttrTypes::DOUBLE, line_params_detail::ATTRIBUTE_FLAGS},
        {4, Kv_1_1::String(L"DistPlanes"), Ux::AttrTypes::DOUBLE, line_params_detail::ATTRIBUTE_FLAGS},
        line_params_detail::endRecord(5),
    }};
    return definitions.data();
}

// Shared by all four setters, so changes to different attributes of one object are also made one
// at a time.
Kv_1_1::CriticalSection& LineCorrespondences_FeatureAntiCorrespondParams::classLock() {
    static Kv_1_1::CriticalSection lock(line_params_detail::LOCK_SPIN_COUNT);
    return lock;
}

// --- LineCorrespondences_FindFeaturesBasedOnLineImageParams ----------------------------------------------

std::atomic<Ux::KeyTable*> LineCorrespondences_FindFeaturesBasedOnLineImageParams::attrNames{nullptr};
// As long as this is null, getAttrDefinition cannot answer for any of the nine attributes itself.
std::atomic<line_params_detail::DefinitionMap*> LineCorrespondences_FindFeaturesBasedOnLineImageParams::attrDefMap{
    nullptr};

LineCorrespondences_FindFeaturesBasedOnLineImageParams::ClassCreator::ClassCreator()
    : Kv_1_1::UxClass(L"LineCorrespondences_FindFeaturesBasedOnLineImageParams", Ux::AttrContainer::Class(),
                      classModule(), Kv_1_1::ClassVersion(0)) {
    Kv_1_1::ClassRegistry::add(this);
}
LineCorrespondences_FindFeaturesBasedOnLineImageParams::ClassCreator::~ClassCreator() {
    LineCorrespondences_FindFeaturesBasedOnLineImageParams::clearStatics();
}
Kv_1_1::BaseNode* LineCorrespondences_FindFeaturesBasedOnLineImageParams::ClassCreator::create() const {
    return new LineCorrespondences_FindFeaturesBasedOnLineImageParams(CREATE_NEW, nullptr);
}
void LineCorrespondences_FindFeaturesBasedOnLineImageParams::ClassCreator::initClassStatics() const {
    LineCorrespondences_FindFeaturesBasedOnLineImageParams::initStatics();
}
void LineCorrespondences_FindFeaturesBasedOnLineImageParams::ClassCreator::clearClassStatics() const {
    LineCorrespondences_FindFeaturesBasedOnLineImageParams::clearStatics();
}

LineCorrespondences_FindFeaturesBasedOnLineImageParams::LineCorrespondences_FindFeaturesBasedOnLineImageParams(
    CreateType createType, const LineCorrespondences_FindFeaturesBasedOnLineImageParams* source)
    : Ux::AttrContainer(createType, source) {}
LineCorrespondences_FindFeaturesBasedOnLineImageParams::~LineCorrespondences_FindFeaturesBasedOnLineImageParams() =
    default;

const Kv_1_1::UxClass* LineCorrespondences_FindFeaturesBasedOnLineImageParams::Class() {
    classModule();
    static const ClassCreator creator;
    return &creator;
}

// Expects the class name, as in the class column of the base block's field table, not the field
// name beside it.
Ux::AttrContainer* LineCorrespondences_FindFeaturesBasedOnLineImageParams::checkCreateField(
    const Kv_1_1::String& name) {
    return name == Class()->getName() ? new LineCorrespondences_FindFeaturesBasedOnLineImageParams(CREATE_NEW, nullptr)
                                      : nullptr;
}

void LineCorrespondences_FindFeaturesBasedOnLineImageParams::initStatics() {
    line_params_detail::buildTables(attrDefs(), attrNames, attrDefMap);
}

void LineCorrespondences_FindFeaturesBasedOnLineImageParams::clearStatics() {
    line_params_detail::clearTables(attrNames, attrDefMap);
}

const Kv_1_1::UxClass* LineCorrespondences_FindFeaturesBasedOnLineImageParams::getClassType() const { return Class(); }

LineCorrespondences_FindFeaturesBasedOnLineImageParams*
LineCorrespondences_FindFeaturesBasedOnLineImageParams::duplicate(CreateType createType) const {
    return line_params_detail::duplicateObject<LineCorrespondences_FindFeaturesBasedOnLineImageParams>(*this,
                                                                                                       createType);
}

// Nine defaults follow the creation step, five ints and four doubles, each through the setter
// whose template type matches its record. The type of the literal does not matter, since the
// setter's parameter converts it, but the type in the record does.
void LineCorrespondences_FindFeaturesBasedOnLineImageParams::init(CreateType createType,
                                                                  const Ux::AttrContainer* source) {
    if (createType == CREATE_EMPTY) source = nullptr;
    Ux::registerAttributeTypes();
    Ux::BlockUpdateObservers guard(Ux::Observer::srcToCopyTable(), this, source);
    Ux::AttrContainer::init(createType, source);
    createAttributes(attrDefs(), createType, source);
    guard.close();
    if (source != nullptr) return;
    setName(getClassType()->getName(), 0);
    ObservationAngleThresholdDeg(75.0);
    NrLinesNotEnough(5);
    AnglSimlNorm(5.0);
    MaxMatchesNotEnough(5);
    MaxLinesNotEnough(5);
    // The three Ransac values equal the defaults of
    // LineCorrespondences_TemporarySplitOfFeatureParams, 0.01, 88.0 and 20, but they are separate
    // attributes: setting one here leaves the other block as it was.
    RansacDistanceThresh(0.01);
    RansacNormalAngleThresh(88.0);
    RansacNumIterations(20);
    MaxColsNotEnough(3);
}

// RansacDistanceThresh is 6 here and 4 in LineCorrespondences_TemporarySplitOfFeatureParams, so a
// token taken from one block must not be used on the other.
unsigned LineCorrespondences_FindFeaturesBasedOnLineImageParams::getAttrToken(const Kv_1_1::String& name) const {
    const unsigned token = line_params_detail::tokenOf(attrNames, attrDefs(), name);
    return token != NO_TOKEN ? token : Ux::AttrContainer::getAttrToken(name);
}

const Kv_1_1::String& LineCorrespondences_FindFeaturesBasedOnLineImageParams::getAttrName(unsigned token) const {
    const Kv_1_1::String* name = line_params_detail::nameOf(attrNames, attrDefs(), token);
    return name != nullptr ? *name : Ux::AttrContainer::getAttrName(token);
}

// A null from definitionOf can mean an unknown token as well as a missing map; both cases go the
// same way, to the parent class.
const Ux::AttrDefinition* LineCorrespondences_FindFeaturesBasedOnLineImageParams::getAttrDefinition(
    unsigned token) const {
    const Ux::AttrDefinition* definition = line_params_detail::definitionOf(attrDefMap, token);
    return definition != nullptr ? definition : Ux::AttrContainer::getAttrDefinition(token);
}

// A constant, so it says 9 even for an object whose attributes init has not created yet.
int LineCorrespondences_FindFeaturesBasedOnLineImageParams::getNumAttributes() const { return 9; }
int LineCorrespondences_FindFeaturesBasedOnLineImageParams::getLastFieldToken() const { return -1; }

// The value is stored as given; no conversion from degrees takes place here, so that is left to
// the code that reads the attribute.
void LineCorrespondences_FindFeaturesBasedOnLineImageParams::ObservationAngleThresholdDeg(const double& value) {
    line_params_detail::setAttributeValue<double>(
        *this, classLock(), 1, L"LineCorrespondences_FindFeaturesBasedOnLineImageParams::ObservationAngleThresholdDeg",
        value);
}
void LineCorrespondences_FindFeaturesBasedOnLineImageParams::NrLinesNotEnough(const int& value) {
    line_params_detail::setAttributeValue<int>(
        *this, classLock(), 2, L"LineCorrespondences_FindFeaturesBasedOnLineImageParams::NrLinesNotEnough", value);
}
void LineCorrespondences_FindFeaturesBasedOnLineImageParams::AnglSimlNorm(const double& value) {
    line_params_detail::setAttributeValue<double>(
        *this, classLock(), 3, L"LineCorrespondences_FindFeaturesBasedOnLineImageParams::AnglSimlNorm", value);
}
void LineCorrespondences_FindFeaturesBasedOnLineImageParams::MaxMatchesNotEnough(const int& value) {
    line_params_detail::setAttributeValue<int>(
        *this, classLock(), 4, L"LineCorrespondences_FindFeaturesBasedOnLineImageParams::MaxMatchesNotEnough", value);
}
void LineCorrespondences_FindFeaturesBasedOnLineImageParams::MaxLinesNotEnough(const int& value) {
    line_params_detail::setAttributeValue<int>(
        *this, classLock(), 5, L"LineCorrespondences_FindFeaturesBasedOnLineImageParams::MaxLinesNotEnough", value);
}
// Token 6 is a double, while token 8, the iteration count, is an int. Mixing up those two would be
// caught by the kind check, but mixing up 6 and 7 would go unnoticed, as both are doubles.
void LineCorrespondences_FindFeaturesBasedOnLineImageParams::RansacDistanceThresh(const double& value) {
    line_params_detail::setAttributeValue<double>(
        *this, classLock(), 6, L"LineCorrespondences_FindFeaturesBasedOnLineImageParams::RansacDistanceThresh", value);
}
void LineCorrespondences_FindFeaturesBasedOnLineImageParams::RansacNormalAngleThresh(const double& value) {
    line_params_detail::setAttributeValue<double>(
        *this, classLock(), 7, L"LineCorrespondences_FindFeaturesBasedOnLineImageParams::RansacNormalAngleThresh",
        value);
}
// This method makes no range check, so zero and negative counts are passed on too.
void LineCorrespondences_FindFeaturesBasedOnLineImageParams::RansacNumIterations(const int& value) {
    line_params_detail::setAttributeValue<int>(
        *this, classLock(), 8, L"LineCorrespondences_FindFeaturesBasedOnLineImageParams::RansacNumIterations", value);
}
void LineCorrespondences_FindFeaturesBasedOnLineImageParams::MaxColsNotEnough(const int& value) {
    line_params_detail::setAttributeValue<int>(
        *this, classLock(), 9, L"LineCorrespondences_FindFeaturesBasedOnLineImageParams::MaxColsNotEnough", value);
}

// Ten elements: nine attributes and the end record with token 10. More records than that do not
// compile, so the size has to grow with the table.
const Ux::AttrDefinition* LineCorrespondences_FindFeaturesBasedOnLineImageParams::attrDefs() {
    static const std::array<Ux::AttrDefinition, 10> definitions{{
        {1, Kv_1_1::String(L"ObservationAngleThresholdDeg"), Ux::AttrTypes::DOUBLE,
         line_params_detail::ATTRIBUTE_FLAGS},
        {2, Kv_1_1::String(L"NrLinesNotEnough"), Ux::AttrTypes::INT, line_params_detail::ATTRIBUTE_FLAGS},
        {3, Kv_1_1::String(L"AnglSimlNorm"), Ux::AttrTypes::DOUBLE, line_params_detail::ATTRIBUTE_FLAGS},
        {4, Kv_1_1::String(L"MaxMatchesNotEnough"), Ux::AttrTypes::INT, line_params_detail::ATTRIBUTE_FLAGS},
        {5, Kv_1_1::String(L"MaxLinesNotEnough"), Ux::AttrTypes::INT, line_params_detail::ATTRIBUTE_FLAGS},
        {6, Kv_1_1::String(L"RansacDistanceThresh"), Ux::AttrTypes::DOUBLE, line_params_detail::ATTRIBUTE_FLAGS},
        {7, Kv_1_1::String(L"RansacNormalAngleThresh"), Ux::AttrTypes::DOUBLE, line_params_detail::ATTRIBUTE_FLAGS},
        {8, Kv_1_1::String(L"RansacNumIterations"), Ux::AttrTypes::INT, line_params_detail::ATTRIBUTE_FLAGS},
        {9, Kv_1_1::String(L"MaxColsNotEnough"), Ux::AttrTypes::INT, line_params_detail::ATTRIBUTE_FLAGS},
        line_params_detail::endRecord(10),
    }};
    return definitions.data();
}

Kv_1_1::CriticalSection& LineCorrespondences_FindFeaturesBasedOnLineImageParams::classLock() {
    static Kv_1_1::CriticalSection lock(line_params_detail::LOCK_SPIN_COUNT);
    return lock;
}

// --- LineCorrespondences_QboLinesToTargetCorrespParams ---------------------------------------------------

std::atomic<Ux::KeyTable*> LineCorrespondences_QboLinesToTargetCorrespParams::attrNames{nullptr};
std::atomic<line_params_detail::DefinitionMap*> LineCorrespondences_QboLinesToTargetCorrespParams::attrDefMap{nullptr};

// Placed directly under AttrContainer, like every block here except the two variants, whose parent
// is the base block.
LineCorrespondences_QboLinesToTargetCorrespParams::ClassCreator::ClassCreator()
    : Kv_1_1::UxClass(L"LineCorrespondences_QboLinesToTargetCorrespParams", Ux::AttrContainer::Class(), classModule(),
                      Kv_1_1::ClassVersion(0)) {
    Kv_1_1::ClassRegistry::add(this);
}
LineCorrespondences_QboLinesToTargetCorrespParams::ClassCreator::~ClassCreator() {
    LineCorrespondences_QboLinesToTargetCorrespParams::clearStatics();
}
Kv_1_1::BaseNode* LineCorrespondences_QboLinesToTargetCorrespParams::ClassCreator::create() const {
    return new LineCorrespondences_QboLinesToTargetCorrespParams(CREATE_NEW, nullptr);
}
void LineCorrespondences_QboLinesToTargetCorrespParams::ClassCreator::initClassStatics() const {
    LineCorrespondences_QboLinesToTargetCorrespParams::initStatics();
}
void LineCorrespondences_QboLinesToTargetCorrespParams::ClassCreator::clearClassStatics() const {
    LineCorrespondences_QboLinesToTargetCorrespParams::clearStatics();
}

LineCorrespondences_QboLinesToTargetCorrespParams::LineCorrespondences_QboLinesToTargetCorrespParams(
    CreateType createType, const LineCorrespondences_QboLinesToTargetCorrespParams* source)
    : Ux::AttrContainer(createType, source) {}
LineCorrespondences_QboLinesToTargetCorrespParams::~LineCorrespondences_QboLinesToTargetCorrespParams() = default;

const Kv_1_1::UxClass* LineCorrespondences_QboLinesToTargetCorrespParams::Class() {
    classModule();
    static const ClassCreator creator;
    return &creator;
}

Ux::AttrContainer* LineCorrespondences_QboLinesToTargetCorrespParams::checkCreateField(const Kv_1_1::String& name) {
    return name == Class()->getName() ? new LineCorrespondences_QboLinesToTargetCorrespParams(CREATE_NEW, nullptr)
                                      : nullptr;
}

void LineCorrespondences_QboLinesToTargetCorrespParams::initStatics() {
    line_params_detail::buildTables(attrDefs(), attrNames, attrDefMap);
}

// Afterwards a token lookup by name falls back to a walk over at most five records, with the same
// result.
void LineCorrespondences_QboLinesToTargetCorrespParams::clearStatics() {
    line_params_detail::clearTables(attrNames, attrDefMap);
}

const Kv_1_1::UxClass* LineCorrespondences_QboLinesToTargetCorrespParams::getClassType() const { return Class(); }

// The method is const and leaves this object's values alone; the copy gets attributes of its own
// from createAttributes.
LineCorrespondences_QboLinesToTargetCorrespParams* LineCorrespondences_QboLinesToTargetCorrespParams::duplicate(
    CreateType createType) const {
    return line_params_detail::duplicateObject<LineCorrespondences_QboLinesToTargetCorrespParams>(*this, createType);
}

void LineCorrespondences_QboLinesToTargetCorrespParams::init(CreateType createType, const Ux::AttrContainer* source) {
    if (createType == CREATE_EMPTY) source = nullptr;
    Ux::registerAttributeTypes();
    Ux::BlockUpdateObservers guard(Ux::Observer::srcToCopyTable(), this, source);
    Ux::AttrContainer::init(createType, source);
    createAttributes(attrDefs(), createType, source);
    guard.close();
    if (source != nullptr) return;
    setName(getClassType()->getName(), 0);
    // Five doubles with tokens 1 to 5. The order of these calls has no effect on the result, as
    // the setters do not read one another's values.
    AnglNormUncertainty(1.0);
    AnglCheckParallel(3.0);
    AnglParaToPlane(80.0);
    DistLinePlane(0.04);
    OverlapFactor(0.2);
}

// OverlapFactor is also declared in LineCorrespondences_HokLinesToTargetCorrespParams, there with
// token 6; the search here sees only this class's records and returns 5.
unsigned LineCorrespondences_QboLinesToTargetCorrespParams::getAttrToken(const Kv_1_1::String& name) const {
    const unsigned token = line_params_detail::tokenOf(attrNames, attrDefs(), name);
    return token != NO_TOKEN ? token : Ux::AttrContainer::getAttrToken(name);
}

// For a token outside 1 to 5, nameOf gives null and the parent supplies the reference, so the
// caller has no null to handle.
const Kv_1_1::String& LineCorrespondences_QboLinesToTargetCorrespParams::getAttrName(unsigned token) const {
    const Kv_1_1::String* name = line_params_detail::nameOf(attrNames, attrDefs(), token);
    return name != nullptr ? *name : Ux::AttrContainer::getAttrName(token);
}

const Ux::AttrDefinition* LineCorrespondences_QboLinesToTargetCorrespParams::getAttrDefinition(unsigned token) const {
    const Ux::AttrDefinition* definition = line_params_detail::definitionOf(attrDefMap, token);
    return definition != nullptr ? definition : Ux::AttrContainer::getAttrDefinition(token);
}

int LineCorrespondences_QboLinesToTargetCorrespParams::getNumAttributes() const { return 5; }
int LineCorrespondences_QboLinesToTargetCorrespParams::getLastFieldToken() const { return -1; }

void LineCorrespondences_QboLinesToTargetCorrespParams::AnglNormUncertainty(const double& value) {
    line_params_detail::setAttributeValue<double>(
        *this, classLock(), 1, L"LineCorrespondences_QboLinesToTargetCorrespParams::AnglNormUncertainty", value);
}
void LineCorrespondences_QboLinesToTargetCorrespParams::AnglCheckParallel(const double& value) {
    line_params_detail::setAttributeValue<double>(
        *this, classLock(), 2, L"LineCorrespondences_QboLinesToTargetCorrespParams::AnglCheckParallel", value);
}
void LineCorrespondences_QboLinesToTargetCorrespParams::AnglParaToPlane(const double& value) {
    line_params_detail::setAttributeValue<double>(
        *this, classLock(), 3, L"LineCorrespondences_QboLinesToTargetCorrespParams::AnglParaToPlane", value);
}
void LineCorrespondences_QboLinesToTargetCorrespParams::DistLinePlane(const double& value) {
    line_params_detail::setAttributeValue<double>(
        *this, classLock(), 4, L"LineCorrespondences_QboLinesToTargetCorrespParams::DistLinePlane", value);
}
// Independent of the attribute with the same name in
// LineCorrespondences_HokLinesToTargetCorrespParams, though both start at 0.2.
void LineCorrespondences_QboLinesToTargetCorrespParams::OverlapFactor(const double& value) {
    line_params_detail::setAttributeValue<double>(
        *this, classLock(), 5, L"LineCorrespondences_QboLinesToTargetCorrespParams::OverlapFactor", value);
}

// All records say DOUBLE, so the kind check cannot reveal a wrong token in a setter of this class;
// the numbers have to be compared by eye.
const Ux::AttrDefinition* LineCorrespondences_QboLinesToTargetCorrespParams::attrDefs() {
    static const std::array<Ux::AttrDefinition, 6> definitions{{
        {1, Kv_1_1::String(L"AnglNormUncertainty"), Ux::AttrTypes::DOUBLE, line_params_detail::ATTRIBUTE_FLAGS},
        {2, Kv_1_1::String(L"AnglCheckParallel"), Ux::AttrTypes::DOUBLE, line_params_detail::ATTRIBUTE_FLAGS},
        {3, Kv_1_1::String(L"AnglParaToPlane"), Ux::AttrTypes::DOUBLE, line_params_detail::ATTRIBUTE_FLAGS},
        {4, Kv_1_1::String(L"DistLinePlane"), Ux::AttrTypes::DOUBLE, line_params_detail::ATTRIBUTE_FLAGS},
        {5, Kv_1_1::String(L"OverlapFactor"), Ux::AttrTypes::DOUBLE, line_params_detail::ATTRIBUTE_FLAGS},
        line_params_detail::endRecord(6),
    }};
    return definitions.data();
}

Kv_1_1::CriticalSection& LineCorrespondences_QboLinesToTargetCorrespParams::classLock() {
    static Kv_1_1::CriticalSection lock(line_params_detail::LOCK_SPIN_COUNT);
    return lock;
}

// --- LineCorrespondences_QuiboFeatParams -----------------------------------------------------------------

std::atomic<Ux::KeyTable*> LineCorrespondences_QuiboFeatParams::attrNames{nullptr};
// Holds pointers, not copies, so deleting the map leaves the records in attrDefs alone.
std::atomic<line_params_detail::DefinitionMap*> LineCorrespondences_QuiboFeatParams::attrDefMap{nullptr};

LineCorrespondences_QuiboFeatParams::ClassCreator::ClassCreator()
    : Kv_1_1::UxClass(L"LineCorrespondences_QuiboFeatParams", Ux::AttrContainer::Class(), classModule(),
                      Kv_1_1::ClassVersion(0)) {
    Kv_1_1::ClassRegistry::add(this);
}
LineCorrespondences_QuiboFeatParams::ClassCreator::~ClassCreator() {
    LineCorrespondences_QuiboFeatParams::clearStatics();
}
Kv_1_1::BaseNode* LineCorrespondences_QuiboFeatParams::ClassCreator::create() const {
    return new LineCorrespondences_QuiboFeatParams(CREATE_NEW, nullptr);
}
void LineCorrespondences_QuiboFeatParams::ClassCreator::initClassStatics() const {
    LineCorrespondences_QuiboFeatParams::initStatics();
}
void LineCorrespondences_QuiboFeatParams::ClassCreator::clearClassStatics() const {
    LineCorrespondences_QuiboFeatParams::clearStatics();
}

LineCorrespondences_QuiboFeatParams::LineCorrespondences_QuiboFeatParams(
    CreateType createType, const LineCorrespondences_QuiboFeatParams* source)
    : Ux::AttrContainer(createType, source) {}
LineCorrespondences_QuiboFeatParams::~LineCorrespondences_QuiboFeatParams() = default;

// The base block's fieldDefs calls this for its field 0, which registers the class if that has not
// happened yet.
const Kv_1_1::UxClass* LineCorrespondences_QuiboFeatParams::Class() {
    classModule();
    static const ClassCreator creator;
    return &creator;
}

Ux::AttrContainer* LineCorrespondences_QuiboFeatParams::checkCreateField(const Kv_1_1::String& name) {
    return name == Class()->getName() ? new LineCorrespondences_QuiboFeatParams(CREATE_NEW, nullptr) : nullptr;
}

void LineCorrespondences_QuiboFeatParams::initStatics() {
    line_params_detail::buildTables(attrDefs(), attrNames, attrDefMap);
}

// Meant for times when no other thread looks up attributes, as the tables are deleted at once.
void LineCorrespondences_QuiboFeatParams::clearStatics() { line_params_detail::clearTables(attrNames, attrDefMap); }

const Kv_1_1::UxClass* LineCorrespondences_QuiboFeatParams::getClassType() const { return Class(); }

LineCorrespondences_QuiboFeatParams* LineCorrespondences_QuiboFeatParams::duplicate(CreateType createType) const {
    return line_params_detail::duplicateObject<LineCorrespondences_QuiboFeatParams>(*this, createType);
}

// A copy leaves before the defaults; a fresh object gets a name and four values. AcceptAngle
// starts at 1.0 here but at 0.01 in LineCorrespondences_ColCorrespondParams; despite the shared
// name the two attributes are unrelated.
void LineCorrespondences_QuiboFeatParams::init(CreateType createType, const Ux::AttrContainer* source) {
    if (createType == CREATE_EMPTY) source = nullptr;
    Ux::registerAttributeTypes();
    Ux::BlockUpdateObservers guard(Ux::Observer::srcToCopyTable(), this, source);
    Ux::AttrContainer::init(createType, source);
    createAttributes(attrDefs(), createType, source);
    guard.close();
    if (source != nullptr) return;
    setName(getClassType()->getName(), 0);
    AcceptAngle(1.0);
    AcceptDist(0.005);
    DeltaT(0.1);
    // The block size is an int attribute; the setter's const int& parameter would cut 3.7 down to
    // 3.
    MinBlocksize(3);
}

// DeltaT resolves to 3 here as in LineCorrespondences_FeatureAntiCorrespondParams, but only
// because of its position in both tables; the defaults differ, 0.1 here and 0.04 there.
unsigned LineCorrespondences_QuiboFeatParams::getAttrToken(const Kv_1_1::String& name) const {
    const unsigned token = line_params_detail::tokenOf(attrNames, attrDefs(), name);
    return token != NO_TOKEN ? token : Ux::AttrContainer::getAttrToken(name);
}

const Kv_1_1::String& LineCorrespondences_QuiboFeatParams::getAttrName(unsigned token) const {
    const Kv_1_1::String* name = line_params_detail::nameOf(attrNames, attrDefs(), token);
    return name != nullptr ? *name : Ux::AttrContainer::getAttrName(token);
}

const Ux::AttrDefinition* LineCorrespondences_QuiboFeatParams::getAttrDefinition(unsigned token) const {
    const Ux::AttrDefinition* definition = line_params_detail::definitionOf(attrDefMap, token);
    return definition != nullptr ? definition : Ux::AttrContainer::getAttrDefinition(token);
}

// Counts MinBlocksize together with the three doubles, as the type makes no difference to the
// number of attributes.
int LineCorrespondences_QuiboFeatParams::getNumAttributes() const { return 4; }
int LineCorrespondences_QuiboFeatParams::getLastFieldToken() const { return -1; }

void LineCorrespondences_QuiboFeatParams::AcceptAngle(const double& value) {
    line_params_detail::setAttributeValue<double>(*this, classLock(), 1,
                                                  L"LineCorrespondences_QuiboFeatParams::AcceptAngle", value);
}
void LineCorrespondences_QuiboFeatParams::AcceptDist(const double& value) {
    line_params_detail::setAttributeValue<double>(*this, classLock(), 2,
                                                  L"LineCorrespondences_QuiboFeatParams::AcceptDist", value);
}
void LineCorrespondences_QuiboFeatParams::DeltaT(const double& value) {
    line_params_detail::setAttributeValue<double>(*this, classLock(), 3, L"LineCorrespondences_QuiboFeatParams::DeltaT",
                                                  value);
}
// The int in the template, the int parameter and the INT record form one set; the first and the
// last are compared at run time by the kind check.
void LineCorrespondences_QuiboFeatParams::MinBlocksize(const int& value) {
    line_params_detail::setAttributeValue<int>(*this, classLock(), 4,
                                               L"LineCorrespondences_QuiboFeatParams::MinBlocksize", value);
}

const Ux::AttrDefinition* LineCorrespondences_QuiboFeatParams::attrDefs() {
    static const std::array<Ux::AttrDefinition, 5> definitions{{
        {1, Kv_1_1::String(L"AcceptAngle"), Ux::AttrTypes::DOUBLE, line_params_detail::ATTRIBUTE_FLAGS},
        {2, Kv_1_1::String(L"AcceptDist"), Ux::AttrTypes::DOUBLE, line_params_detail::ATTRIBUTE_FLAGS},
        {3, Kv_1_1::String(L"DeltaT"), Ux::AttrTypes::DOUBLE, line_params_detail::ATTRIBUTE_FLAGS},
        {4, Kv_1_1::String(L"MinBlocksize"), Ux::AttrTypes::INT, line_params_detail::ATTRIBUTE_FLAGS},
        line_params_detail::endRecord(5),
    }};
    return definitions.data();
}

Kv_1_1::CriticalSection& LineCorrespondences_QuiboFeatParams::classLock() {
    static Kv_1_1::CriticalSection lock(line_params_detail::LOCK_SPIN_COUNT);
    return lock;
}

// --- LineCorrespondences_HokLinesToTargetCorrespParams ---------------------------------------------------

std::atomic<Ux::KeyTable*> LineCorrespondences_HokLinesToTargetCorrespParams::attrNames{nullptr};
std::atomic<line_params_detail::DefinitionMap*> LineCorrespondences_HokLinesToTargetCorrespParams::attrDefMap{nullptr};

LineCorrespondences_HokLinesToTargetCorrespParams::ClassCreator::ClassCreator()
    : Kv_1_1::UxClass(L"LineCorrespondences_HokLinesToTargetCorrespParams", Ux::AttrContainer::Class(), classModule(),
                      Kv_1_1::ClassVersion(0)) {
    Kv_1_1::ClassRegistry::add(this);
}
LineCorrespondences_HokLinesToTargetCorrespParams::ClassCreator::~ClassCreator() {
    LineCorrespondences_HokLinesToTargetCorrespParams::clearStatics();
}
Kv_1_1::BaseNode* LineCorrespondences_HokLinesToTargetCorrespParams::ClassCreator::create() const {
    return new LineCorrespondences_HokLinesToTargetCorrespParams(CREATE_NEW, nullptr);
}
void LineCorrespondences_HokLinesToTargetCorrespParams::ClassCreator::initClassStatics() const {
    LineCorrespondences_HokLinesToTargetCorrespParams::initStatics();
}
void LineCorrespondences_HokLinesToTargetCorrespParams::ClassCreator::clearClassStatics() const {
    LineCorrespondences_HokLinesToTargetCorrespParams::clearStatics();
}

LineCorrespondences_HokLinesToTargetCorrespParams::LineCorrespondences_HokLinesToTargetCorrespParams(
    CreateType createType, const LineCorrespondences_HokLinesToTargetCorrespParams* source)
    : Ux::AttrContainer(createType, source) {}
LineCorrespondences_HokLinesToTargetCorrespParams::~LineCorrespondences_HokLinesToTargetCorrespParams() = default;

// Child 1 of the base block is declared with this record, and childBlock later checks the child
// against it, so both sides use the same address.
const Kv_1_1::UxClass* LineCorrespondences_HokLinesToTargetCorrespParams::Class() {
    classModule();
    static const ClassCreator creator;
    return &creator;
}

Ux::AttrContainer* LineCorrespondences_HokLinesToTargetCorrespParams::checkCreateField(const Kv_1_1::String& name) {
    return name == Class()->getName() ? new LineCorrespondences_HokLinesToTargetCorrespParams(CREATE_NEW, nullptr)
                                      : nullptr;
}

void LineCorrespondences_HokLinesToTargetCorrespParams::initStatics() {
    line_params_detail::buildTables(attrDefs(), attrNames, attrDefMap);
}

void LineCorrespondences_HokLinesToTargetCorrespParams::clearStatics() {
    line_params_detail::clearTables(attrNames, attrDefMap);
}

const Kv_1_1::UxClass* LineCorrespondences_HokLinesToTargetCorrespParams::getClassType() const { return Class(); }

// The result starts without a reference, so a caller that wraps it in a counting pointer becomes
// its first owner.
LineCorrespondences_HokLinesToTargetCorrespParams* LineCorrespondences_HokLinesToTargetCorrespParams::duplicate(
    CreateType createType) const {
    return line_params_detail::duplicateObject<LineCorrespondences_HokLinesToTargetCorrespParams>(*this, createType);
}

// All nine attributes are doubles, so the setters below differ only in token and default. With a
// source the method ends after createAttributes, and none of these numbers is applied.
void LineCorrespondences_HokLinesToTargetCorrespParams::init(CreateType createType, const Ux::AttrContainer* source) {
    if (createType == CREATE_EMPTY) source = nullptr;
    Ux::registerAttributeTypes();
    // Gets both the new object and the source, which is null for a fresh one; it must therefore
    // come after the line that drops the source for CREATE_EMPTY.
    Ux::BlockUpdateObservers guard(Ux::Observer::srcToCopyTable(), this, source);
    Ux::AttrContainer::init(createType, source);
    createAttributes(attrDefs(), createType, source);
    guard.close();
    if (source != nullptr) return;
    setName(getClassType()->getName(), 0);
    NormalAngleTol(10.0);
    SharpAngleTol(2.0);
    DistEndPtsPlane(0.1);
    // Stored as a number, 0.05, despite a name that reads like a switch.
    CheckZDegen(0.05);
    MaxDist(0.1);
    OverlapFactor(0.2);
    // By default twice OverlapFactor, 0.4 against 0.2. The two are stored independently, so
    // changing one does not move the other.
    LargeOverlapFactor(0.4);
    DistLargeOverlapFac(5.0);
    DistAcc(0.01);
}

// MaxDist is a whole name here; MaxDistance, used by both variants of the base block, is not found
// and goes on to AttrContainer.
unsigned LineCorrespondences_HokLinesToTargetCorrespParams::getAttrToken(const Kv_1_1::String& name) const {
    const unsigned token = line_params_detail::tokenOf(attrNames, attrDefs(), name);
    return token != NO_TOKEN ? token : Ux::AttrContainer::getAttrToken(name);
}

const Kv_1_1::String& LineCorrespondences_HokLinesToTargetCorrespParams::getAttrName(unsigned token) const {
    const Kv_1_1::String* name = line_params_detail::nameOf(attrNames, attrDefs(), token);
    return name != nullptr ? *name : Ux::AttrContainer::getAttrName(token);
}

// Once the map is built this is one lookup by token, not a walk over the nine records.
const Ux::AttrDefinition* LineCorrespondences_HokLinesToTargetCorrespParams::getAttrDefinition(unsigned token) const {
    const Ux::AttrDefinition* definition = line_params_detail::definitionOf(attrDefMap, token);
    return definition != nullptr ? definition : Ux::AttrContainer::getAttrDefinition(token);
}

int LineCorrespondences_HokLinesToTargetCorrespParams::getNumAttributes() const { return 9; }
int LineCorrespondences_HokLinesToTargetCorrespParams::getLastFieldToken() const { return -1; }

void LineCorrespondences_HokLinesToTargetCorrespParams::NormalAngleTol(const double& value) {
    line_params_detail::setAttributeValue<double>(
        *this, classLock(), 1, L"LineCorrespondences_HokLinesToTargetCorrespParams::NormalAngleTol", value);
}
void LineCorrespondences_HokLinesToTargetCorrespParams::SharpAngleTol(const double& value) {
    line_params_detail::setAttributeValue<double>(
        *this, classLock(), 2, L"LineCorrespondences_HokLinesToTargetCorrespParams::SharpAngleTol", value);
}
void LineCorrespondences_HokLinesToTargetCorrespParams::DistEndPtsPlane(const double& value) {
    line_params_detail::setAttributeValue<double>(
        *this, classLock(), 3, L"LineCorrespondences_HokLinesToTargetCorrespParams::DistEndPtsPlane", value);
}
void LineCorrespondences_HokLinesToTargetCorrespParams::CheckZDegen(const double& value) {
    line_params_detail::setAttributeValue<double>(
        *this, classLock(), 4, L"LineCorrespondences_HokLinesToTargetCorrespParams::CheckZDegen", value);
}
void LineCorrespondences_HokLinesToTargetCorrespParams::MaxDist(const double& value) {
    line_params_detail::setAttributeValue<double>(*this, classLock(), 5,
                                                  L"LineCorrespondences_HokLinesToTargetCorrespParams::MaxDist", value);
}
void LineCorrespondences_HokLinesToTargetCorrespParams::OverlapFactor(const double& value) {
    line_params_detail::setAttributeValue<double>(
        *this, classLock(), 6, L"LineCorrespondences_HokLinesToTargetCorrespParams::OverlapFactor", value);
}
void LineCorrespondences_HokLinesToTargetCorrespParams::LargeOverlapFactor(const double& value) {
    line_params_detail::setAttributeValue<double>(
        *this, classLock(), 7, L"LineCorrespondences_HokLinesToTargetCorrespParams::LargeOverlapFactor", value);
}
// Token 8 follows LargeOverlapFactor at 7; both are doubles, so exchanging the tokens would swap
// the two values without any error.
void LineCorrespondences_HokLinesToTargetCorrespParams::DistLargeOverlapFac(const double& value) {
    line_params_detail::setAttributeValue<double>(
        *this, classLock(), 8, L"LineCorrespondences_HokLinesToTargetCorrespParams::DistLargeOverlapFac", value);
}
void LineCorrespondences_HokLinesToTargetCorrespParams::DistAcc(const double& value) {
    line_params_detail::setAttributeValue<double>(*this, classLock(), 9,
                                                  L"LineCorrespondences_HokLinesToTargetCorrespParams::DistAcc", value);
}

// Tokens rise by one without gaps, which keeps them equal to the array position plus one:
// CheckZDegen sits at index 3 and has token 4.
const Ux::AttrDefinition* LineCorrespondences_HokLinesToTargetCorrespParams::attrDefs() {
    static const std::array<Ux::AttrDefinition, 10> definitions{{
        {1, Kv_1_1::String(L"NormalAngleTol"), Ux::AttrTypes::DOUBLE, line_params_detail::ATTRIBUTE_FLAGS},
        {2, Kv_1_1::String(L"SharpAngleTol"), Ux::AttrTypes::DOUBLE, line_params_detail::ATTRIBUTE_FLAGS},
        {3, Kv_1_1::String(L"DistEndPtsPlane"), Ux::AttrTypes::DOUBLE, line_params_detail::ATTRIBUTE_FLAGS},
        {4, Kv_1_1::String(L"CheckZDegen"), Ux::AttrTypes::DOUBLE, line_params_detail::ATTRIBUTE_FLAGS},
        {5, Kv_1_1::String(L"MaxDist"), Ux::AttrTypes::DOUBLE, line_params_detail::ATTRIBUTE_FLAGS},
        {6, Kv_1_1::String(L"OverlapFactor"), Ux::AttrTypes::DOUBLE, line_params_detail::ATTRIBUTE_FLAGS},
        {7, Kv_1_1::String(L"LargeOverlapFactor"), Ux::AttrTypes::DOUBLE, line_params_detail::ATTRIBUTE_FLAGS},
        {8, Kv_1_1::String(L"DistLargeOverlapFac"), Ux::AttrTypes::DOUBLE, line_params_detail::ATTRIBUTE_FLAGS},
        {9, Kv_1_1::String(L"DistAcc"), Ux::AttrTypes::DOUBLE, line_params_detail::ATTRIBUTE_FLAGS},
        line_params_detail::endRecord(10),
    }};
    return definitions.data();
}

// Held only for the length of one setter call. Setting several attributes is not one step, so a
// caller that needs them to change together has to arrange that itself.
Kv_1_1::CriticalSection& LineCorrespondences_HokLinesToTargetCorrespParams::classLock() {
    static Kv_1_1::CriticalSection lock(line_params_detail::LOCK_SPIN_COUNT);
    return lock;
}

// --- LineCorrespondences_IntersectParams -----------------------------------------------------------------

std::atomic<Ux::KeyTable*> LineCorrespondences_IntersectParams::attrNames{nullptr};
std::atomic<line_params_detail::DefinitionMap*> LineCorrespondences_IntersectParams::attrDefMap{nullptr};

// Runs inside the first call of Class, so later calls do not add the class to the registry again.
LineCorrespondences_IntersectParams::ClassCreator::ClassCreator()
    : Kv_1_1::UxClass(L"LineCorrespondences_IntersectParams", Ux::AttrContainer::Class(), classModule(),
                      Kv_1_1::ClassVersion(0)) {
    Kv_1_1::ClassRegistry::add(this);
}
LineCorrespondences_IntersectParams::ClassCreator::~ClassCreator() {
    LineCorrespondences_IntersectParams::clearStatics();
}
Kv_1_1::BaseNode* LineCorrespondences_IntersectParams::ClassCreator::create() const {
    return new LineCorrespondences_IntersectParams(CREATE_NEW, nullptr);
}
void LineCorrespondences_IntersectParams::ClassCreator::initClassStatics() const {
    LineCorrespondences_IntersectParams::initStatics();
}
void LineCorrespondences_IntersectParams::ClassCreator::clearClassStatics() const {
    LineCorrespondences_IntersectParams::clearStatics();
}

LineCorrespondences_IntersectParams::LineCorrespondences_IntersectParams(
    CreateType createType, const LineCorrespondences_IntersectParams* source)
    : Ux::AttrContainer(createType, source) {}
LineCorrespondences_IntersectParams::~LineCorrespondences_IntersectParams() = default;

const Kv_1_1::UxClass* LineCorrespondences_IntersectParams::Class() {
    classModule();
    static const ClassCreator creator;
    return &creator;
}

Ux::AttrContainer* LineCorrespondences_IntersectParams::checkCreateField(const Kv_1_1::String& name) {
    return name == Class()->getName() ? new LineCorrespondences_IntersectParams(CREATE_NEW, nullptr) : nullptr;
}

// Has to run before getAttrDefinition can find this class's records; calling attrDefs here also
// creates the declaration table if needed.
void LineCorrespondences_IntersectParams::initStatics() {
    line_params_detail::buildTables(attrDefs(), attrNames, attrDefMap);
}

void LineCorrespondences_IntersectParams::clearStatics() { line_params_detail::clearTables(attrNames, attrDefMap); }

const Kv_1_1::UxClass* LineCorrespondences_IntersectParams::getClassType() const { return Class(); }

LineCorrespondences_IntersectParams* LineCorrespondences_IntersectParams::duplicate(CreateType createType) const {
    return line_params_detail::duplicateObject<LineCorrespondences_IntersectParams>(*this, createType);
}

void LineCorrespondences_IntersectParams::init(CreateType createType, const Ux::AttrContainer* source) {
    if (createType == CREATE_EMPTY) source = nullptr;
    // Comes before the attribute creation, since createAttributes works from the attribute types
    // given in the records.
    Ux::registerAttributeTypes();
    Ux::BlockUpdateObservers guard(Ux::Observer::srcToCopyTable(), this, source);
    Ux::AttrContainer::init(createType, source);
    createAttributes(attrDefs(), createType, source);
    guard.close();
    if (source != nullptr) return;
    setName(getClassType()->getName(), 0);
    TolAngle(10.0);
    TolDist(0.1);
    MinTemporalDistance(1.0);
}

// The search covers this class and then goes up to the parent; it never crosses over to a sibling
// block, so TolAngle is known only here.
unsigned LineCorrespondences_IntersectParams::getAttrToken(const Kv_1_1::String& name) const {
    const unsigned token = line_params_detail::tokenOf(attrNames, attrDefs(), name);
    return token != NO_TOKEN ? token : Ux::AttrContainer::getAttrToken(name);
}

const Kv_1_1::String& LineCorrespondences_IntersectParams::getAttrName(unsigned token) const {
    const Kv_1_1::String* name = line_params_detail::nameOf(attrNames, attrDefs(), token);
    return name != nullptr ? *name : Ux::AttrContainer::getAttrName(token);
}

const Ux::AttrDefinition* LineCorrespondences_IntersectParams::getAttrDefinition(unsigned token) const {
    const Ux::AttrDefinition* definition = line_params_detail::definitionOf(attrDefMap, token);
    return definition != nullptr ? definition : Ux::AttrContainer::getAttrDefinition(token);
}

int LineCorrespondences_IntersectParams::getNumAttributes() const { return 3; }
int LineCorrespondences_IntersectParams::getLastFieldToken() const { return -1; }

void LineCorrespondences_IntersectParams::TolAngle(const double& value) {
    line_params_detail::setAttributeValue<double>(*this, classLock(), 1,
                                                  L"LineCorrespondences_IntersectParams::TolAngle", value);
}
// The message text names class and method, so the exception shows which setter was called too
// early.
void LineCorrespondences_IntersectParams::TolDist(const double& value) {
    line_params_detail::setAttributeValue<double>(*this, classLock(), 2,
                                                  L"LineCorrespondences_IntersectParams::TolDist", value);
}
void LineCorrespondences_IntersectParams::MinTemporalDistance(const double& value) {
    line_params_detail::setAttributeValue<double>(*this, classLock(), 3,
                                                  L"LineCorrespondences_IntersectParams::MinTemporalDistance", value);
}

// Four elements for three attributes; the end token 4 is never handed out by the walk in tokenOf.
const Ux::AttrDefinition* LineCorrespondences_IntersectParams::attrDefs() {
    static const std::array<Ux::AttrDefinition, 4> definitions{{
        {1, Kv_1_1::String(L"TolAngle"), Ux::AttrTypes::DOUBLE, line_params_detail::ATTRIBUTE_FLAGS},
        {2, Kv_1_1::String(L"TolDist"), Ux::AttrTypes::DOUBLE, line_params_detail::ATTRIBUTE_FLAGS},
        {3, Kv_1_1::String(L"MinTemporalDistance"), Ux::AttrTypes::DOUBLE, line_params_detail::ATTRIBUTE_FLAGS},
        line_params_detail::endRecord(4),
    }};
    return definitions.data();
}

Kv_1_1::CriticalSection& LineCorrespondences_IntersectParams::classLock() {
    static Kv_1_1::CriticalSection lock(line_params_detail::LOCK_SPIN_COUNT);
    return lock;
}

// --- LineCorrespondences_SpatialLinesCorrespCreationBaseParameters ---------------------------------------

std::atomic<Ux::KeyTable*> LineCorrespondences_SpatialLinesCorrespCreationBaseParameters::attrNames{nullptr};
std::atomic<line_params_detail::DefinitionMap*>
    LineCorrespondences_SpatialLinesCorrespCreationBaseParameters::attrDefMap{nullptr};
// Kept apart from attrNames because the number ranges overlap: token 1 is both the attribute
// ShiftLineForDuplication_zDir and the second child block.
std::atomic<Ux::KeyTable*> LineCorrespondences_SpatialLinesCorrespCreationBaseParameters::fieldNames{nullptr};

// Parent of the two variants' records. Their constructors call Class of this one, so it is always
// registered before them.
LineCorrespondences_SpatialLinesCorrespCreationBaseParameters::ClassCreator::ClassCreator()
    : Kv_1_1::UxClass(L"LineCorrespondences_SpatialLinesCorrespCreationBaseParameters", Ux::AttrContainer::Class(),
                      classModule(), Kv_1_1::ClassVersion(0)) {
    Kv_1_1::ClassRegistry::add(this);
}
// Three tables are freed here, not two, as this class also has field names.
LineCorrespondences_SpatialLinesCorrespCreationBaseParameters::ClassCreator::~ClassCreator() {
    LineCorrespondences_SpatialLinesCorrespCreationBaseParameters::clearStatics();
}
Kv_1_1::BaseNode* LineCorrespondences_SpatialLinesCorrespCreationBaseParameters::ClassCreator::create() const {
    return new LineCorrespondences_SpatialLinesCorrespCreationBaseParameters(CREATE_NEW, nullptr);
}
void LineCorrespondences_SpatialLinesCorrespCreationBaseParameters::ClassCreator::initClassStatics() const {
    LineCorrespondences_SpatialLinesCorrespCreationBaseParameters::initStatics();
}
void LineCorrespondences_SpatialLinesCorrespCreationBaseParameters::ClassCreator::clearClassStatics() const {
    LineCorrespondences_SpatialLinesCorrespCreationBaseParameters::clearStatics();
}

// The variants call this constructor for their own objects, so it leaves all values to init, which
// runs once the whole object has been constructed.
LineCorrespondences_SpatialLinesCorrespCreationBaseParameters::
    LineCorrespondences_SpatialLinesCorrespCreationBaseParameters(
        CreateType createType, const LineCorrespondences_SpatialLinesCorrespCreationBaseParameters* source)
    : Ux::AttrContainer(createType, source) {}
LineCorrespondences_SpatialLinesCorrespCreationBaseParameters::
    ~LineCorrespondences_SpatialLinesCorrespCreationBaseParameters() = default;

const Kv_1_1::UxClass* LineCorrespondences_SpatialLinesCorrespCreationBaseParameters::Class() {
    classModule();
    static const ClassCreator creator;
    return &creator;
}

// Matches this class's name only. The variants have methods of their own, so their names give null
// here.
Ux::AttrContainer* LineCorrespondences_SpatialLinesCorrespCreationBaseParameters::checkCreateField(
    const Kv_1_1::String& name) {
    return name == Class()->getName()
               ? new LineCorrespondences_SpatialLinesCorrespCreationBaseParameters(CREATE_NEW, nullptr)
               : nullptr;
}

// Covers only the attributes and fields declared here. A variant does not build these tables in
// its own initStatics, so its inherited lookups depend on whether this method has run.
void LineCorrespondences_SpatialLinesCorrespCreationBaseParameters::initStatics() {
    line_params_detail::buildTables(attrDefs(), attrNames, attrDefMap);
    line_params_detail::buildFieldTable(fieldDefs(), fieldNames);
}

// Must cover the same three slots as initStatics, or a table would be left over at exit.
void LineCorrespondences_SpatialLinesCorrespCreationBaseParameters::clearStatics() {
    line_params_detail::clearTables(attrNames, attrDefMap);
    line_params_detail::clearFieldTable(fieldNames);
}

const Kv_1_1::UxClass* LineCorrespondences_SpatialLinesCorrespCreationBaseParameters::getClassType() const {
    return Class();
}

LineCorrespondences_SpatialLinesCorrespCreationBaseParameters*
LineCorrespondences_SpatialLinesCorrespCreationBaseParameters::duplicate(CreateType createType) const {
    return line_params_detail::duplicateObject<LineCorrespondences_SpatialLinesCorrespCreationBaseParameters>(
        *this, createType);
}

// Called directly for plain base blocks and by the variants as their first creation step. For a
// fresh object it sets a name and all eleven base defaults before the variant goes on with its
// own.
void LineCorrespondences_SpatialLinesCorrespCreationBaseParameters::init(CreateType createType,
                                                                         const Ux::AttrContainer* source) {
    if (createType == CREATE_EMPTY) source = nullptr;
    Ux::registerAttributeTypes();
    Ux::BlockUpdateObservers guard(Ux::Observer::srcToCopyTable(), this, source);
    Ux::AttrContainer::init(createType, source);
    createAttributes(attrDefs(), createType, source);
    // Child blocks are created from the field table for a fresh object only. The call stands
    // inside the guard, like the attributes, and before the defaults; a copy does not pass through
    // it.
    if (source == nullptr) createFields(fieldDefs(), createType, nullptr);
    guard.close();
    // A variant's init continues after this return, so leaving early ends only the base part.
    if (source != nullptr) return;
    setName(getClassType()->getName(), 0);
    ShiftLineForDuplication_zDir(0.1);
    StatPrecision(1e-5);
    NrRequCorrForExtractingFeat(3);
    SubTargetSpatialResolution(1.0);
    VoxelSize(1.0);
    // The weights start at 0.1 for Hokuyo and 1.0 for Quibo, a ratio of one to ten. Nothing here
    // makes them add up to a fixed sum.
    HokuyoWeight(0.1);
    QuiboWeight(1.0);
    GetPlaneFeatPopRes(0.05);
    GetPlaneTargPopRes(0.05);
    MaxNrScanLinesNotAccept(3);
    // Lasting only for a plain base block; both variants set the attribute again at the end of
    // their init, one to 3.0 and the other to 10.0.
    MaxPlaneNormalCorrespondenceAngle(3.0);
}

// The variants end up here for names they do not declare. VoxelSize on a variant misses there and
// gives 5 here; names unknown to both go on to AttrContainer.
unsigned LineCorrespondences_SpatialLinesCorrespCreationBaseParameters::getAttrToken(const Kv_1_1::String& name) const {
    const unsigned token = line_params_detail::tokenOf(attrNames, attrDefs(), name);
    return token != NO_TOKEN ? token : Ux::AttrContainer::getAttrToken(name);
}

const Kv_1_1::String& LineCorrespondences_SpatialLinesCorrespCreationBaseParameters::getAttrName(unsigned token) const {
    const Kv_1_1::String* name = line_params_detail::nameOf(attrNames, attrDefs(), token);
    return name != nullptr ? *name : Ux::AttrContainer::getAttrName(token);
}

// Tokens 1 to 11 are answered here, while 12 to 14 belong to the variants, which look in their own
// map first.
const Ux::AttrDefinition* LineCorrespondences_SpatialLinesCorrespCreationBaseParameters::getAttrDefinition(
    unsigned token) const {
    const Ux::AttrDefinition* definition = line_params_detail::definitionOf(attrDefMap, token);
    return definition != nullptr ? definition : Ux::AttrContainer::getAttrDefinition(token);
}

// The variants do not add to this value but state their total of 14 themselves, so a twelfth
// attribute here means changing both of them, and their tokens, too.
int LineCorrespondences_SpatialLinesCorrespCreationBaseParameters::getNumAttributes() const { return 11; }
// The highest field token, not the number of children: tokens 0 to 9 are ten child blocks.
int LineCorrespondences_SpatialLinesCorrespCreationBaseParameters::getLastFieldToken() const { return 9; }

// Inherited by the variants and usable on them unchanged, since their own tokens start at 12 and
// never clash with 1.
void LineCorrespondences_SpatialLinesCorrespCreationBaseParameters::ShiftLineForDuplication_zDir(const double& value) {
    line_params_detail::setAttributeValue<double>(
        *this, classLock(), 1,
        L"LineCorrespondences_SpatialLinesCorrespCreationBaseParameters::ShiftLineForDuplication_zDir", value);
}
void LineCorrespondences_SpatialLinesCorrespCreationBaseParameters::StatPrecision(const double& value) {
    line_params_detail::setAttributeValue<double>(
        *this, classLock(), 2, L"LineCorrespondences_SpatialLinesCorrespCreationBaseParameters::StatPrecision", value);
}
// One of two int attributes here, tokens 3 and 10; the other nine are doubles.
void LineCorrespondences_SpatialLinesCorrespCreationBaseParameters::NrRequCorrForExtractingFeat(const int& value) {
    line_params_detail::setAttributeValue<int>(
        *this, classLock(), 3,
        L"LineCorrespondences_SpatialLinesCorrespCreationBaseParameters::NrRequCorrForExtractingFeat", value);
}
void LineCorrespondences_SpatialLinesCorrespCreationBaseParameters::SubTargetSpatialResolution(const double& value) {
    line_params_detail::setAttributeValue<double>(
        *this, classLock(), 4,
        L"LineCorrespondences_SpatialLinesCorrespCreationBaseParameters::SubTargetSpatialResolution", value);
}
void LineCorrespondences_SpatialLinesCorrespCreationBaseParameters::VoxelSize(const double& value) {
    line_params_detail::setAttributeValue<double>(
        *this, classLock(), 5, L"LineCorrespondences_SpatialLinesCorrespCreationBaseParameters::VoxelSize", value);
}
void LineCorrespondences_SpatialLinesCorrespCreationBaseParameters::HokuyoWeight(const double& value) {
    line_params_detail::setAttributeValue<double>(
        *this, classLock(), 6, L"LineCorrespondences_SpatialLinesCorrespCreationBaseParameters::HokuyoWeight", value);
}
void LineCorrespondences_SpatialLinesCorrespCreationBaseParameters::QuiboWeight(const double& value) {
    line_params_detail::setAttributeValue<double>(
        *this, classLock(), 7, L"LineCorrespondences_SpatialLinesCorrespCreationBaseParameters::QuiboWeight", value);
}
void LineCorrespondences_SpatialLinesCorrespCreationBaseParameters::GetPlaneFeatPopRes(const double& value) {
    line_params_detail::setAttributeValue<double>(
        *this, classLock(), 8, L"LineCorrespondences_SpatialLinesCorrespCreationBaseParameters::GetPlaneFeatPopRes",
        value);
}
void LineCorrespondences_SpatialLinesCorrespCreationBaseParameters::GetPlaneTargPopRes(const double& value) {
    line_params_detail::setAttributeValue<double>(
        *this, classLock(), 9, L"LineCorrespondences_SpatialLinesCorrespCreationBaseParameters::GetPlaneTargPopRes",
        value);
}
void LineCorrespondences_SpatialLinesCorrespCreationBaseParameters::MaxNrScanLinesNotAccept(const int& value) {
    line_params_detail::setAttributeValue<int>(
        *this, classLock(), 10,
        L"LineCorrespondences_SpatialLinesCorrespCreationBaseParameters::MaxNrScanLinesNotAccept", value);
}
// Both variants call this at the end of their init, for copies too. A value set by hand on a
// variant is therefore not carried over by duplicate: 7.0 in the source becomes 3.0 or 10.0 in the
// copy, depending on the variant.
void LineCorrespondences_SpatialLinesCorrespCreationBaseParameters::MaxPlaneNormalCorrespondenceAngle(
    const double& value) {
    line_params_detail::setAttributeValue<double>(
        *this, classLock(), 11,
        L"LineCorrespondences_SpatialLinesCorrespCreationBaseParameters::MaxPlaneNormalCorrespondenceAngle", value);
}

// Tokens 1 to 11 are taken by this table. A new record would need token 12, which both variants
// already use for their first attribute, so their tables and setters would have to move up.
const Ux::AttrDefinition* LineCorrespondences_SpatialLinesCorrespCreationBaseParameters::attrDefs() {
    static const std::array<Ux::AttrDefinition, 12> definitions{{
        {1, Kv_1_1::String(L"ShiftLineForDuplication_zDir"), Ux::AttrTypes::DOUBLE,
         line_params_detail::ATTRIBUTE_FLAGS},
        {2, Kv_1_1::String(L"StatPrecision"), Ux::AttrTypes::DOUBLE, line_params_detail::ATTRIBUTE_FLAGS},
        {3, Kv_1_1::String(L"NrRequCorrForExtractingFeat"), Ux::AttrTypes::INT, line_params_detail::ATTRIBUTE_FLAGS},
        {4, Kv_1_1::String(L"SubTargetSpatialResolution"), Ux::AttrTypes::DOUBLE, line_params_detail::ATTRIBUTE_FLAGS},
        {5, Kv_1_1::String(L"VoxelSize"), Ux::AttrTypes::DOUBLE, line_params_detail::ATTRIBUTE_FLAGS},
        {6, Kv_1_1::String(L"HokuyoWeight"), Ux::AttrTypes::DOUBLE, line_params_detail::ATTRIBUTE_FLAGS},
        {7, Kv_1_1::String(L"QuiboWeight"), Ux::AttrTypes::DOUBLE, line_params_detail::ATTRIBUTE_FLAGS},
        {8, Kv_1_1::String(L"GetPlaneFeatPopRes"), Ux::AttrTypes::DOUBLE, line_params_detail::ATTRIBUTE_FLAGS},
        {9, Kv_1_1::String(L"GetPlaneTargPopRes"), Ux::AttrTypes::DOUBLE, line_params_detail::ATTRIBUTE_FLAGS},
        {10, Kv_1_1::String(L"MaxNrScanLinesNotAccept"), Ux::AttrTypes::INT, line_params_detail::ATTRIBUTE_FLAGS},
        {11, Kv_1_1::String(L"MaxPlaneNormalCorrespondenceAngle"), Ux::AttrTypes::DOUBLE,
         line_params_detail::ATTRIBUTE_FLAGS},
        line_params_detail::endRecord(12),
    }};
    return definitions.data();
}

Kv_1_1::CriticalSection& LineCorrespondences_SpatialLinesCorrespCreationBaseParameters::classLock() {
    static Kv_1_1::CriticalSection lock(line_params_detail::LOCK_SPIN_COUNT);
    return lock;
}

// The position, the token and the number in the matching accessor must agree for each child.
// Building the table calls Class of all ten child classes and so registers them first; it does not
// matter that two of them are defined further down, since their records are local statics.
const Ux::FieldDefinition* LineCorrespondences_SpatialLinesCorrespCreationBaseParameters::fieldDefs() {
    static const std::array<Ux::FieldDefinition, 11> definitions{{
        line_params_detail::fieldRecord(0, L"lineCorrespondences_QuiboFeatParams",
                                        LineCorrespondences_QuiboFeatParams::Class()),
        line_params_detail::fieldRecord(1, L"lineCorrespondences_HokLinesToTargetCorrespParams",
                                        LineCorrespondences_HokLinesToTargetCorrespParams::Class()),
        line_params_detail::fieldRecord(2, L"lineCorrespondences_QboLinesToTargetCorrespParams",
                                        LineCorrespondences_QboLinesToTargetCorrespParams::Class()),
        line_params_detail::fieldRecord(3, L"lineCorrespondences_TargetsFromFeaturesParams",
                                        LineCorrespondences_TargetsFromFeaturesParams::Class()),
        line_params_detail::fieldRecord(4, L"lineCorrespondences_IntersectParams",
                                        LineCorrespondences_IntersectParams::Class()),
        line_params_detail::fieldRecord(5, L"lineCorrespondences_TemporarySplitOfFeatureParams",
                                        LineCorrespondences_TemporarySplitOfFeatureParams::Class()),
        line_params_detail::fieldRecord(6, L"lineCorrespondences_FindFeaturesBasedOnLineImageParams",
                                        LineCorrespondences_FindFeaturesBasedOnLineImageParams::Class()),
        line_params_detail::fieldRecord(7, L"lineCorrespondences_FeatureAntiCorrespondParams",
                                        LineCorrespondences_FeatureAntiCorrespondParams::Class()),
        line_params_detail::fieldRecord(8, L"lineCorrespondences_ColCorrespondParams",
                                        LineCorrespondences_ColCorrespondParams::Class()),
        line_params_detail::fieldRecord(9, L"lineCorrespondences_ConvertToBaseLineParams",
                                        LineCorrespondences_ConvertToBaseLineParams::Class()),
        {10, Kv_1_1::String(), Kv_1_1::String(L"")},
    }};
    return definitions.data();
}

unsigned LineCorrespondences_SpatialLinesCorrespCreationBaseParameters::getFieldToken(
    const Kv_1_1::String& name) const {
    // fieldTokenOf does not test for an empty name, so it is answered here at once as unknown.
    if (name.isEmpty()) return NO_TOKEN;
    const unsigned token = line_params_detail::fieldTokenOf(fieldNames, fieldDefs(), name);
    // The parent is asked only if the object has a field store; without one, NO_TOKEN is returned
    // directly.
    if (token == NO_TOKEN && hasFieldStore()) return Ux::AttrContainer::getFieldToken(name);
    return token;
}

// Takes tokens 0 to 9 from the field table. Token 10 is the end record's and goes on to
// AttrContainer like any other unknown one.
const Kv_1_1::String& LineCorrespondences_SpatialLinesCorrespCreationBaseParameters::getFieldName(
    unsigned token) const {
    const Kv_1_1::String* name = line_params_detail::fieldNameOf(fieldNames, fieldDefs(), token);
    return name != nullptr ? *name : Ux::AttrContainer::getFieldName(token);
}

// The prefix is the class name of the child, not its field name. A null child is passed on, as
// there is no class to ask.
Kv_1_1::String LineCorrespondences_SpatialLinesCorrespCreationBaseParameters::getFieldRegistryPrefix(
    const Ux::AttrContainer* child) const {
    if (child == nullptr) return Ux::AttrContainer::getFieldRegistryPrefix(nullptr);
    return child->getClassType()->getName();
}

// The const and non-const versions share one search and differ only in the return type, so a const
// block does not hand out a writable child. Either returns null if field 0 is absent or of another
// class.
const LineCorrespondences_QuiboFeatParams*
LineCorrespondences_SpatialLinesCorrespCreationBaseParameters::lineCorrespondences_QuiboFeatParams() const {
    return line_params_detail::childBlock<LineCorrespondences_QuiboFeatParams>(*this, 0);
}
LineCorrespondences_QuiboFeatParams*
LineCorrespondences_SpatialLinesCorrespCreationBaseParameters::lineCorrespondences_QuiboFeatParams() {
    return line_params_detail::childBlock<LineCorrespondences_QuiboFeatParams>(*this, 0);
}
// The number 1 has to be the token of this class in fieldDefs. A wrong number gives null, not the
// wrong child, because each child class occurs only once in that table.
const LineCorrespondences_HokLinesToTargetCorrespParams*
LineCorrespondences_SpatialLinesCorrespCreationBaseParameters::lineCorrespondences_HokLinesToTargetCorrespParams()
    const {
    return line_params_detail::childBlock<LineCorrespondences_HokLinesToTargetCorrespParams>(*this, 1);
}
LineCorrespondences_HokLinesToTargetCorrespParams*
LineCorrespondences_SpatialLinesCorrespCreationBaseParameters::lineCorrespondences_HokLinesToTargetCorrespParams() {
    return line_params_detail::childBlock<LineCorrespondences_HokLinesToTargetCorrespParams>(*this, 1);
}
const LineCorrespondences_QboLinesToTargetCorrespParams*
LineCorrespondences_SpatialLinesCorrespCreationBaseParameters::lineCorrespondences_QboLinesToTargetCorrespParams()
    const {
    return line_params_detail::childBlock<LineCorrespondences_QboLinesToTargetCorrespParams>(*this, 2);
}
LineCorrespondences_QboLinesToTargetCorrespParams*
LineCorrespondences_SpatialLinesCorrespCreationBaseParameters::lineCorrespondences_QboLinesToTargetCorrespParams() {
    return line_params_detail::childBlock<LineCorrespondences_QboLinesToTargetCorrespParams>(*this, 2);
}
const LineCorrespondences_TargetsFromFeaturesParams*
LineCorrespondences_SpatialLinesCorrespCreationBaseParameters::lineCorrespondences_TargetsFromFeaturesParams() const {
    return line_params_detail::childBlock<LineCorrespondences_TargetsFromFeaturesParams>(*this, 3);
}
LineCorrespondences_TargetsFromFeaturesParams*
LineCorrespondences_SpatialLinesCorrespCreationBaseParameters::lineCorrespondences_TargetsFromFeaturesParams() {
    return line_params_detail::childBlock<LineCorrespondences_TargetsFromFeaturesParams>(*this, 3);
}
const LineCorrespondences_IntersectParams*
LineCorrespondences_SpatialLinesCorrespCreationBaseParameters::lineCorrespondences_IntersectParams() const {
    return line_params_detail::childBlock<LineCorrespondences_IntersectParams>(*this, 4);
}
LineCorrespondences_IntersectParams*
LineCorrespondences_SpatialLinesCorrespCreationBaseParameters::lineCorrespondences_IntersectParams() {
    return line_params_detail::childBlock<LineCorrespondences_IntersectParams>(*this, 4);
}
const LineCorrespondences_TemporarySplitOfFeatureParams*
LineCorrespondences_SpatialLinesCorrespCreationBaseParameters::lineCorrespondences_TemporarySplitOfFeatureParams()
    const {
    return line_params_detail::childBlock<LineCorrespondences_TemporarySplitOfFeatureParams>(*this, 5);
}
LineCorrespondences_TemporarySplitOfFeatureParams*
LineCorrespondences_SpatialLinesCorrespCreationBaseParameters::lineCorrespondences_TemporarySplitOfFeatureParams() {
    return line_params_detail::childBlock<LineCorrespondences_TemporarySplitOfFeatureParams>(*this, 5);
}
// The limits of this child are set through the child itself; the setters of the base block do not
// reach them.
const LineCorrespondences_FindFeaturesBasedOnLineImageParams*
LineCorrespondences_SpatialLinesCorrespCreationBaseParameters::lineCorrespondences_FindFeaturesBasedOnLineImageParams()
    const {
    return line_params_detail::childBlock<LineCorrespondences_FindFeaturesBasedOnLineImageParams>(*this, 6);
}
LineCorrespondences_FindFeaturesBasedOnLineImageParams* LineCorrespondences_SpatialLinesCorrespCreationBaseParameters::
    lineCorrespondences_FindFeaturesBasedOnLineImageParams() {
    return line_params_detail::childBlock<LineCorrespondences_FindFeaturesBasedOnLineImageParams>(*this, 6);
}
const LineCorrespondences_FeatureAntiCorrespondParams*
LineCorrespondences_SpatialLinesCorrespCreationBaseParameters::lineCorrespondences_FeatureAntiCorrespondParams() const {
    return line_params_detail::childBlock<LineCorrespondences_FeatureAntiCorrespondParams>(*this, 7);
}
LineCorrespondences_FeatureAntiCorrespondParams*
LineCorrespondences_SpatialLinesCorrespCreationBaseParameters::lineCorrespondences_FeatureAntiCorrespondParams() {
    return line_params_detail::childBlock<LineCorrespondences_FeatureAntiCorrespondParams>(*this, 7);
}
const LineCorrespondences_ColCorrespondParams*
LineCorrespondences_SpatialLinesCorrespCreationBaseParameters::lineCorrespondences_ColCorrespondParams() const {
    return line_params_detail::childBlock<LineCorrespondences_ColCorrespondParams>(*this, 8);
}
LineCorrespondences_ColCorrespondParams*
LineCorrespondences_SpatialLinesCorrespCreationBaseParameters::lineCorrespondences_ColCorrespondParams() {
    return line_params_detail::childBlock<LineCorrespondences_ColCorrespondParams>(*this, 8);
}
// The token 9 is also what getLastFieldToken returns; a further child would take 10, and the end
// record, the array size and that method, here and in both variants, would change with it.
const LineCorrespondences_ConvertToBaseLineParams*
LineCorrespondences_SpatialLinesCorrespCreationBaseParameters::lineCorrespondences_ConvertToBaseLineParams() const {
    return line_params_detail::childBlock<LineCorrespondences_ConvertToBaseLineParams>(*this, 9);
}
LineCorrespondences_ConvertToBaseLineParams*
LineCorrespondences_SpatialLinesCorrespCreationBaseParameters::lineCorrespondences_ConvertToBaseLineParams() {
    return line_params_detail::childBlock<LineCorrespondences_ConvertToBaseLineParams>(*this, 9);
}

// --- LineCorrespondences_SpatialLinesCorrespCreationParameters -------------------------------------------

std::atomic<Ux::KeyTable*> LineCorrespondences_SpatialLinesCorrespCreationParameters::attrNames{nullptr};
// Knows only tokens 12 to 14. The eleven inherited attributes are in the map of the base block.
std::atomic<line_params_detail::DefinitionMap*> LineCorrespondences_SpatialLinesCorrespCreationParameters::attrDefMap{
    nullptr};

// Names the base block's record as parent, not AttrContainer's, which makes this class count as a
// kind of base block in the class records as well as in C++.
LineCorrespondences_SpatialLinesCorrespCreationParameters::ClassCreator::ClassCreator()
    : Kv_1_1::UxClass(L"LineCorrespondences_SpatialLinesCorrespCreationParameters",
                      LineCorrespondences_SpatialLinesCorrespCreationBaseParameters::Class(), classModule(),
                      Kv_1_1::ClassVersion(0)) {
    Kv_1_1::ClassRegistry::add(this);
}
LineCorrespondences_SpatialLinesCorrespCreationParameters::ClassCreator::~ClassCreator() {
    LineCorrespondences_SpatialLinesCorrespCreationParameters::clearStatics();
}
Kv_1_1::BaseNode* LineCorrespondences_SpatialLinesCorrespCreationParameters::ClassCreator::create() const {
    return new LineCorrespondences_SpatialLinesCorrespCreationParameters(CREATE_NEW, nullptr);
}
void LineCorrespondences_SpatialLinesCorrespCreationParameters::ClassCreator::initClassStatics() const {
    LineCorrespondences_SpatialLinesCorrespCreationParameters::initStatics();
}
void LineCorrespondences_SpatialLinesCorrespCreationParameters::ClassCreator::clearClassStatics() const {
    LineCorrespondences_SpatialLinesCorrespCreationParameters::clearStatics();
}

// Passes the source on as a pointer to the base block; the three attributes declared in this class
// are not touched before init.
LineCorrespondences_SpatialLinesCorrespCreationParameters::LineCorrespondences_SpatialLinesCorrespCreationParameters(
    CreateType createType, const LineCorrespondences_SpatialLinesCorrespCreationParameters* source)
    : LineCorrespondences_SpatialLinesCorrespCreationBaseParameters(createType, source) {}
LineCorrespondences_SpatialLinesCorrespCreationParameters::
    ~LineCorrespondences_SpatialLinesCorrespCreationParameters() = default;

const Kv_1_1::UxClass* LineCorrespondences_SpatialLinesCorrespCreationParameters::Class() {
    classModule();
    static const ClassCreator creator;
    return &creator;
}

Ux::AttrContainer* LineCorrespondences_SpatialLinesCorrespCreationParameters::checkCreateField(
    const Kv_1_1::String& name) {
    return name == Class()->getName()
               ? new LineCorrespondences_SpatialLinesCorrespCreationParameters(CREATE_NEW, nullptr)
               : nullptr;
}

// Leaves the base tables alone. To have every definition available, initStatics of the base block
// must run too; until then getAttrDefinition(5) misses both maps and ends at AttrContainer.
void LineCorrespondences_SpatialLinesCorrespCreationParameters::initStatics() {
    line_params_detail::buildTables(attrDefs(), attrNames, attrDefMap);
}

// Clears the tables of this class only, so plain base blocks and the other variant keep theirs.
void LineCorrespondences_SpatialLinesCorrespCreationParameters::clearStatics() {
    line_params_detail::clearTables(attrNames, attrDefMap);
}

const Kv_1_1::UxClass* LineCorrespondences_SpatialLinesCorrespCreationParameters::getClassType() const {
    return Class();
}

// Builds an object of this class, not of the base block, so the three extra attributes come along.
LineCorrespondences_SpatialLinesCorrespCreationParameters*
LineCorrespondences_SpatialLinesCorrespCreationParameters::duplicate(CreateType createType) const {
    return line_params_detail::duplicateObject<LineCorrespondences_SpatialLinesCorrespCreationParameters>(*this,
                                                                                                          createType);
}

// Runs the whole base init first, which creates attributes 1 to 11 and, for a fresh object, the
// child blocks and base defaults. Then it adds 12 to 14. Unlike the child blocks it does not
// return early for a copy, because the last step is wanted for copies as well.
void LineCorrespondences_SpatialLinesCorrespCreationParameters::init(CreateType createType,
                                                                     const Ux::AttrContainer* source) {
    if (createType == CREATE_EMPTY) source = nullptr;
    Ux::registerAttributeTypes();
    // The base init opens and closes a guard of its own inside this one, which stays open until
    // tokens 12 to 14 exist too.
    Ux::BlockUpdateObservers guard(Ux::Observer::srcToCopyTable(), this, source);
    LineCorrespondences_SpatialLinesCorrespCreationBaseParameters::init(createType, source);
    createAttributes(attrDefs(), createType, source);
    guard.close();
    // The name is set again after the base init has set one. A copy skips this block, so its three
    // values are not reset.
    if (source == nullptr) {
        setName(getClassType()->getName(), 0);
        NormalTolerance(0.96);
        MaxDistance(0.1);
        MinDeltaDist(0.005);
    }
    // The variant's own angle, also on a copy.
    MaxPlaneNormalCorrespondenceAngle(3.0);
}

// Searches its own three names, then the base block's eleven, then AttrContainer's.
// NormalTolerance gives 12 at the first stage, HokuyoWeight 6 at the second.
unsigned LineCorrespondences_SpatialLinesCorrespCreationParameters::getAttrToken(const Kv_1_1::String& name) const {
    const unsigned token = line_params_detail::tokenOf(attrNames, attrDefs(), name);
    return token != NO_TOKEN ? token
                             : LineCorrespondences_SpatialLinesCorrespCreationBaseParameters::getAttrToken(name);
}

const Kv_1_1::String& LineCorrespondences_SpatialLinesCorrespCreationParameters::getAttrName(unsigned token) const {
    const Kv_1_1::String* name = line_params_detail::nameOf(attrNames, attrDefs(), token);
    return name != nullptr ? *name : LineCorrespondences_SpatialLinesCorrespCreationBaseParameters::getAttrName(token);
}

// Goes up one level per miss, and each level tests its own map, so a map built for one level helps
// only there.
const Ux::AttrDefinition* LineCorrespondences_SpatialLinesCorrespCreationParameters::getAttrDefinition(
    unsigned token) const {
    const Ux::AttrDefinition* definition = line_params_detail::definitionOf(attrDefMap, token);
    return definition != nullptr
               ? definition
               : LineCorrespondences_SpatialLinesCorrespCreationBaseParameters::getAttrDefinition(token);
}

// 11 inherited attributes plus 3 of its own, written out as a sum that has to follow changes in
// the base block.
int LineCorrespondences_SpatialLinesCorrespCreationParameters::getNumAttributes() const { return 14; }
// No child blocks of its own: 9 is the base block's last field token, repeated as a literal.
int LineCorrespondences_SpatialLinesCorrespCreationParameters::getLastFieldToken() const { return 9; }

// The first token after the base block's 11; a lower number would write into an inherited
// attribute if the type fits.
void LineCorrespondences_SpatialLinesCorrespCreationParameters::NormalTolerance(const double& value) {
    line_params_detail::setAttributeValue<double>(
        *this, classLock(), 12, L"LineCorrespondences_SpatialLinesCorrespCreationParameters::NormalTolerance", value);
}
void LineCorrespondences_SpatialLinesCorrespCreationParameters::MaxDistance(const double& value) {
    line_params_detail::setAttributeValue<double>(
        *this, classLock(), 13, L"LineCorrespondences_SpatialLinesCorrespCreationParameters::MaxDistance", value);
}
void LineCorrespondences_SpatialLinesCorrespCreationParameters::MinDeltaDist(const double& value) {
    line_params_detail::setAttributeValue<double>(
        *this, classLock(), 14, L"LineCorrespondences_SpatialLinesCorrespCreationParameters::MinDeltaDist", value);
}

// Starts at 12 because attributes of base and variant lie in one container and are found by token
// alone. The end record has 15; the array holds three attributes plus that record.
const Ux::AttrDefinition* LineCorrespondences_SpatialLinesCorrespCreationParameters::attrDefs() {
    static const std::array<Ux::AttrDefinition, 4> definitions{{
        {12, Kv_1_1::String(L"NormalTolerance"), Ux::AttrTypes::DOUBLE, line_params_detail::ATTRIBUTE_FLAGS},
        {13, Kv_1_1::String(L"MaxDistance"), Ux::AttrTypes::DOUBLE, line_params_detail::ATTRIBUTE_FLAGS},
        {14, Kv_1_1::String(L"MinDeltaDist"), Ux::AttrTypes::DOUBLE, line_params_detail::ATTRIBUTE_FLAGS},
        line_params_detail::endRecord(15),
    }};
    return definitions.data();
}

Kv_1_1::CriticalSection& LineCorrespondences_SpatialLinesCorrespCreationParameters::classLock() {
    static Kv_1_1::CriticalSection lock(line_params_detail::LOCK_SPIN_COUNT);
    return lock;
}

// --- LineCorrespondences_SpatialLinesCorrespZTranslationCreationParameters -------------------------------

std::atomic<Ux::KeyTable*> LineCorrespondences_SpatialLinesCorrespZTranslationCreationParameters::attrNames{nullptr};
std::atomic<line_params_detail::DefinitionMap*>
    LineCorrespondences_SpatialLinesCorrespZTranslationCreationParameters::attrDefMap{nullptr};

// A sibling of the other variant, not its child: both have the base block as parent, and neither
// knows the other's attributes.
LineCorrespondences_SpatialLinesCorrespZTranslationCreationParameters::ClassCreator::ClassCreator()
    : Kv_1_1::UxClass(L"LineCorrespondences_SpatialLinesCorrespZTranslationCreationParameters",
                      LineCorrespondences_SpatialLinesCorrespCreationBaseParameters::Class(), classModule(),
                      Kv_1_1::ClassVersion(0)) {
    Kv_1_1::ClassRegistry::add(this);
}
LineCorrespondences_SpatialLinesCorrespZTranslationCreationParameters::ClassCreator::~ClassCreator() {
    LineCorrespondences_SpatialLinesCorrespZTranslationCreationParameters::clearStatics();
}
Kv_1_1::BaseNode* LineCorrespondences_SpatialLinesCorrespZTranslationCreationParameters::ClassCreator::create() const {
    return new LineCorrespondences_SpatialLinesCorrespZTranslationCreationParameters(CREATE_NEW, nullptr);
}
void LineCorrespondences_SpatialLinesCorrespZTranslationCreationParameters::ClassCreator::initClassStatics() const {
    LineCorrespondences_SpatialLinesCorrespZTranslationCreationParameters::initStatics();
}
void LineCorrespondences_SpatialLinesCorrespZTranslationCreationParameters::ClassCreator::clearClassStatics() const {
    LineCorrespondences_SpatialLinesCorrespZTranslationCreationParameters::clearStatics();
}

LineCorrespondences_SpatialLinesCorrespZTranslationCreationParameters::
    LineCorrespondences_SpatialLinesCorrespZTranslationCreationParameters(
        CreateType createType, const LineCorrespondences_SpatialLinesCorrespZTranslationCreationParameters* source)
    : LineCorrespondences_SpatialLinesCorrespCreationBaseParameters(createType, source) {}
LineCorrespondences_SpatialLinesCorrespZTranslationCreationParameters::
    ~LineCorrespondences_SpatialLinesCorrespZTranslationCreationParameters() = default;

// On first use this creates, in turn, the module, the base block's record and then this one, since
// the constructor asks the base block for its record.
const Kv_1_1::UxClass* LineCorrespondences_SpatialLinesCorrespZTranslationCreationParameters::Class() {
    classModule();
    static const ClassCreator creator;
    return &creator;
}

// The names of the two variants share a long beginning; the whole name must match, so neither
// factory answers for the other.
Ux::AttrContainer* LineCorrespondences_SpatialLinesCorrespZTranslationCreationParameters::checkCreateField(
    const Kv_1_1::String& name) {
    return name == Class()->getName()
               ? new LineCorrespondences_SpatialLinesCorrespZTranslationCreationParameters(CREATE_NEW, nullptr)
               : nullptr;
}

void LineCorrespondences_SpatialLinesCorrespZTranslationCreationParameters::initStatics() {
    line_params_detail::buildTables(attrDefs(), attrNames, attrDefMap);
}

void LineCorrespondences_SpatialLinesCorrespZTranslationCreationParameters::clearStatics() {
    line_params_detail::clearTables(attrNames, attrDefMap);
}

const Kv_1_1::UxClass* LineCorrespondences_SpatialLinesCorrespZTranslationCreationParameters::getClassType() const {
    return Class();
}

LineCorrespondences_SpatialLinesCorrespZTranslationCreationParameters*
LineCorrespondences_SpatialLinesCorrespZTranslationCreationParameters::duplicate(CreateType createType) const {
    return line_params_detail::duplicateObject<LineCorrespondences_SpatialLinesCorrespZTranslationCreationParameters>(
        *this, createType);
}

// Follows the same steps as the other variant. On a fresh object the base init sets the angle to
// 3.0 and the last line makes it 10.0; on a copy of an object with 6.0 the result is 10.0 as well.
void LineCorrespondences_SpatialLinesCorrespZTranslationCreationParameters::init(CreateType createType,
                                                                                 const Ux::AttrContainer* source) {
    if (createType == CREATE_EMPTY) source = nullptr;
    Ux::registerAttributeTypes();
    Ux::BlockUpdateObservers guard(Ux::Observer::srcToCopyTable(), this, source);
    // Has to precede the last line of this method, since that one writes an attribute which only
    // the base init creates.
    LineCorrespondences_SpatialLinesCorrespCreationBaseParameters::init(createType, source);
    createAttributes(attrDefs(), createType, source);
    guard.close();
    if (source == nullptr) {
        setName(getClassType()->getName(), 0);
        // The column filter of LineCorrespondencesZTranslation takes the cosine of this angle: 45
        // degrees gives about 0.707 as the least absolute z of a line's normal. Between 0 and 90
        // degrees, a larger angle lets more lines pass.
        GlobalNormalDeg(45.0);
        StrictNormalDeg(25.0);
        MaxDistance(1.5);
    }
    // The variant's own angle, also on a copy.
    MaxPlaneNormalCorrespondenceAngle(10.0);
}

// MaxDistance gives 14 here but 13 in the other variant, so tokens must be asked for from the
// object at hand, not kept per name.
unsigned LineCorrespondences_SpatialLinesCorrespZTranslationCreationParameters::getAttrToken(
    const Kv_1_1::String& name) const {
    const unsigned token = line_params_detail::tokenOf(attrNames, attrDefs(), name);
    return token != NO_TOKEN ? token
                             : LineCorrespondences_SpatialLinesCorrespCreationBaseParameters::getAttrToken(name);
}

const Kv_1_1::String& LineCorrespondences_SpatialLinesCorrespZTranslationCreationParameters::getAttrName(
    unsigned token) const {
    const Kv_1_1::String* name = line_params_detail::nameOf(attrNames, attrDefs(), token);
    return name != nullptr ? *name : LineCorrespondences_SpatialLinesCorrespCreationBaseParameters::getAttrName(token);
}

const Ux::AttrDefinition* LineCorrespondences_SpatialLinesCorrespZTranslationCreationParameters::getAttrDefinition(
    unsigned token) const {
    const Ux::AttrDefinition* definition = line_params_detail::definitionOf(attrDefMap, token);
    return definition != nullptr
               ? definition
               : LineCorrespondences_SpatialLinesCorrespCreationBaseParameters::getAttrDefinition(token);
}

// Equal to the other variant's 14 because both add three attributes to the base block's 11; the
// two numbers are not tied to each other.
int LineCorrespondences_SpatialLinesCorrespZTranslationCreationParameters::getNumAttributes() const { return 14; }
int LineCorrespondences_SpatialLinesCorrespZTranslationCreationParameters::getLastFieldToken() const { return 9; }

// The angle is stored in degrees; filterColLines multiplies by pi / 180 when it reads the value,
// so a caller must not pass radians.
void LineCorrespondences_SpatialLinesCorrespZTranslationCreationParameters::GlobalNormalDeg(const double& value) {
    line_params_detail::setAttributeValue<double>(
        *this, classLock(), 12,
        L"LineCorrespondences_SpatialLinesCorrespZTranslationCreationParameters::GlobalNormalDeg", value);
}
void LineCorrespondences_SpatialLinesCorrespZTranslationCreationParameters::StrictNormalDeg(const double& value) {
    line_params_detail::setAttributeValue<double>(
        *this, classLock(), 13,
        L"LineCorrespondences_SpatialLinesCorrespZTranslationCreationParameters::StrictNormalDeg", value);
}
// The default is 1.5, against 0.1 for the attribute of the same name in the other variant; setting
// one has no effect on the other.
void LineCorrespondences_SpatialLinesCorrespZTranslationCreationParameters::MaxDistance(const double& value) {
    line_params_detail::setAttributeValue<double>(
        *this, classLock(), 14, L"LineCorrespondences_SpatialLinesCorrespZTranslationCreationParameters::MaxDistance",
        value);
}

// Reuses tokens 12 to 14 for other attributes than the sibling's table. That causes no clash, as
// no object belongs to both variants.
const Ux::AttrDefinition* LineCorrespondences_SpatialLinesCorrespZTranslationCreationParameters::attrDefs() {
    static const std::array<Ux::AttrDefinition, 4> definitions{{
        {12, Kv_1_1::String(L"GlobalNormalDeg"), Ux::AttrTypes::DOUBLE, line_params_detail::ATTRIBUTE_FLAGS},
        {13, Kv_1_1::String(L"StrictNormalDeg"), Ux::AttrTypes::DOUBLE, line_params_detail::ATTRIBUTE_FLAGS},
        {14, Kv_1_1::String(L"MaxDistance"), Ux::AttrTypes::DOUBLE, line_params_detail::ATTRIBUTE_FLAGS},
        line_params_detail::endRecord(15),
    }};
    return definitions.data();
}

Kv_1_1::CriticalSection& LineCorrespondences_SpatialLinesCorrespZTranslationCreationParameters::classLock() {
    static Kv_1_1::CriticalSection lock(line_params_detail::LOCK_SPIN_COUNT);
    return lock;
}

// --- LineCorrespondences_TargetsFromFeaturesParams -------------------------------------------------------

std::atomic<Ux::KeyTable*> LineCorrespondences_TargetsFromFeaturesParams::attrNames{nullptr};
// Null again after clearStatics; a later initStatics builds a new map over the same records.
std::atomic<line_params_detail::DefinitionMap*> LineCorrespondences_TargetsFromFeaturesParams::attrDefMap{nullptr};

LineCorrespondences_TargetsFromFeaturesParams::ClassCreator::ClassCreator()
    : Kv_1_1::UxClass(L"LineCorrespondences_TargetsFromFeaturesParams", Ux::AttrContainer::Class(), classModule(),
                      Kv_1_1::ClassVersion(0)) {
    Kv_1_1::ClassRegistry::add(this);
}
LineCorrespondences_TargetsFromFeaturesParams::ClassCreator::~ClassCreator() {
    LineCorrespondences_TargetsFromFeaturesParams::clearStatics();
}
Kv_1_1::BaseNode* LineCorrespondences_TargetsFromFeaturesParams::ClassCreator::create() const {
    return new LineCorrespondences_TargetsFromFeaturesParams(CREATE_NEW, nullptr);
}
void LineCorrespondences_TargetsFromFeaturesParams::ClassCreator::initClassStatics() const {
    LineCorrespondences_TargetsFromFeaturesParams::initStatics();
}
void LineCorrespondences_TargetsFromFeaturesParams::ClassCreator::clearClassStatics() const {
    LineCorrespondences_TargetsFromFeaturesParams::clearStatics();
}

LineCorrespondences_TargetsFromFeaturesParams::LineCorrespondences_TargetsFromFeaturesParams(
    CreateType createType, const LineCorrespondences_TargetsFromFeaturesParams* source)
    : Ux::AttrContainer(createType, source) {}
LineCorrespondences_TargetsFromFeaturesParams::~LineCorrespondences_TargetsFromFeaturesParams() = default;

// The base block's field table can call this before the registration at the end of the code has
// got here; the local static is then built at that moment.
const Kv_1_1::UxClass* LineCorrespondences_TargetsFromFeaturesParams::Class() {
    classModule();
    static const ClassCreator creator;
    return &creator;
}

Ux::AttrContainer* LineCorrespondences_TargetsFromFeaturesParams::checkCreateField(const Kv_1_1::String& name) {
    return name == Class()->getName() ? new LineCorrespondences_TargetsFromFeaturesParams(CREATE_NEW, nullptr)
                                      : nullptr;
}

void LineCorrespondences_TargetsFromFeaturesParams::initStatics() {
    line_params_detail::buildTables(attrDefs(), attrNames, attrDefMap);
}

void LineCorrespondences_TargetsFromFeaturesParams::clearStatics() {
    line_params_detail::clearTables(attrNames, attrDefMap);
}

const Kv_1_1::UxClass* LineCorrespondences_TargetsFromFeaturesParams::getClassType() const { return Class(); }

LineCorrespondences_TargetsFromFeaturesParams* LineCorrespondences_TargetsFromFeaturesParams::duplicate(
    CreateType createType) const {
    return line_params_detail::duplicateObject<LineCorrespondences_TargetsFromFeaturesParams>(*this, createType);
}

// Sets seven doubles on a fresh object. The call of createAttributes must stay ahead of them, for
// the setters look attributes up and do not create any.
void LineCorrespondences_TargetsFromFeaturesParams::init(CreateType createType, const Ux::AttrContainer* source) {
    if (createType == CREATE_EMPTY) source = nullptr;
    Ux::registerAttributeTypes();
    Ux::BlockUpdateObservers guard(Ux::Observer::srcToCopyTable(), this, source);
    Ux::AttrContainer::init(createType, source);
    createAttributes(attrDefs(), createType, source);
    guard.close();
    if (source != nullptr) return;
    setName(getClassType()->getName(), 0);
    // For both distance pairs the Fail limit starts above the Maybe limit, 3.0 over 1.5 and 1.0
    // over 0.2. For the overlap it is the other way round, 0.16 below 1.0.
    InPlainDistFailLimit(3.0);
    InPlainDistMaybeLimit(1.5);
    PtToPlaneDistFailLimit(1.0);
    PtToPlaneDistMaybeLimit(0.2);
    // Only the product, about 0.16, is stored; the factor 0.4 cannot be read back from the
    // attribute.
    OverlapFailLimit(0.4 * 0.4);
    OverlapMaybeLimit(1.0);
    RayOverlap(0.25);
}

// Names must match in full: OverlapFailLimit gives 5, while Overlap alone is not found here and
// goes to AttrContainer.
unsigned LineCorrespondences_TargetsFromFeaturesParams::getAttrToken(const Kv_1_1::String& name) const {
    const unsigned token = line_params_detail::tokenOf(attrNames, attrDefs(), name);
    return token != NO_TOKEN ? token : Ux::AttrContainer::getAttrToken(name);
}

const Kv_1_1::String& LineCorrespondences_TargetsFromFeaturesParams::getAttrName(unsigned token) const {
    const Kv_1_1::String* name = line_params_detail::nameOf(attrNames, attrDefs(), token);
    return name != nullptr ? *name : Ux::AttrContainer::getAttrName(token);
}

const Ux::AttrDefinition* LineCorrespondences_TargetsFromFeaturesParams::getAttrDefinition(unsigned token) const {
    const Ux::AttrDefinition* definition = line_params_detail::definitionOf(attrDefMap, token);
    return definition != nullptr ? definition : Ux::AttrContainer::getAttrDefinition(token);
}

int LineCorrespondences_TargetsFromFeaturesParams::getNumAttributes() const { return 7; }
int LineCorrespondences_TargetsFromFeaturesParams::getLastFieldToken() const { return -1; }

// The method does not compare the new value with the Maybe limit; keeping the pair in order is the
// caller's job.
void LineCorrespondences_TargetsFromFeaturesParams::InPlainDistFailLimit(const double& value) {
    line_params_detail::setAttributeValue<double>(
        *this, classLock(), 1, L"LineCorrespondences_TargetsFromFeaturesParams::InPlainDistFailLimit", value);
}
void LineCorrespondences_TargetsFromFeaturesParams::InPlainDistMaybeLimit(const double& value) {
    line_params_detail::setAttributeValue<double>(
        *this, classLock(), 2, L"LineCorrespondences_TargetsFromFeaturesParams::InPlainDistMaybeLimit", value);
}
void LineCorrespondences_TargetsFromFeaturesParams::PtToPlaneDistFailLimit(const double& value) {
    line_params_detail::setAttributeValue<double>(
        *this, classLock(), 3, L"LineCorrespondences_TargetsFromFeaturesParams::PtToPlaneDistFailLimit", value);
}
void LineCorrespondences_TargetsFromFeaturesParams::PtToPlaneDistMaybeLimit(const double& value) {
    line_params_detail::setAttributeValue<double>(
        *this, classLock(), 4, L"LineCorrespondences_TargetsFromFeaturesParams::PtToPlaneDistMaybeLimit", value);
}
// Passes its argument on as it is and does not square it, so the default corresponds to 0.16, not
// 0.4.
void LineCorrespondences_TargetsFromFeaturesParams::OverlapFailLimit(const double& value) {
    line_params_detail::setAttributeValue<double>(
        *this, classLock(), 5, L"LineCorrespondences_TargetsFromFeaturesParams::OverlapFailLimit", value);
}
void LineCorrespondences_TargetsFromFeaturesParams::OverlapMaybeLimit(const double& value) {
    line_params_detail::setAttributeValue<double>(
        *this, classLock(), 6, L"LineCorrespondences_TargetsFromFeaturesParams::OverlapMaybeLimit", value);
}
void LineCorrespondences_TargetsFromFeaturesParams::RayOverlap(const double& value) {
    line_params_detail::setAttributeValue<double>(*this, classLock(), 7,
                                                  L"LineCorrespondences_TargetsFromFeaturesParams::RayOverlap", value);
}

// Fail and Maybe limits alternate from token 1 to 6, Fail on the odd ones; RayOverlap at 7 has no
// partner.
const Ux::AttrDefinition* LineCorrespondences_TargetsFromFeaturesParams::attrDefs() {
    static const std::array<Ux::AttrDefinition, 8> definitions{{
        {1, Kv_1_1::String(L"InPlainDistFailLimit"), Ux::AttrTypes::DOUBLE, line_params_detail::ATTRIBUTE_FLAGS},
        {2, Kv_1_1::String(L"InPlainDistMaybeLimit"), Ux::AttrTypes::DOUBLE, line_params_detail::ATTRIBUTE_FLAGS},
        {3, Kv_1_1::String(L"PtToPlaneDistFailLimit"), Ux::AttrTypes::DOUBLE, line_params_detail::ATTRIBUTE_FLAGS},
        {4, Kv_1_1::String(L"PtToPlaneDistMaybeLimit"), Ux::AttrTypes::DOUBLE, line_params_detail::ATTRIBUTE_FLAGS},
        {5, Kv_1_1::String(L"OverlapFailLimit"), Ux::AttrTypes::DOUBLE, line_params_detail::ATTRIBUTE_FLAGS},
        {6, Kv_1_1::String(L"OverlapMaybeLimit"), Ux::AttrTypes::DOUBLE, line_params_detail::ATTRIBUTE_FLAGS},
        {7, Kv_1_1::String(L"RayOverlap"), Ux::AttrTypes::DOUBLE, line_params_detail::ATTRIBUTE_FLAGS},
        line_params_detail::endRecord(8),
    }};
    return definitions.data();
}

Kv_1_1::CriticalSection& LineCorrespondences_TargetsFromFeaturesParams::classLock() {
    static Kv_1_1::CriticalSection lock(line_params_detail::LOCK_SPIN_COUNT);
    return lock;
}

// --- LineCorrespondences_TemporarySplitOfFeatureParams ---------------------------------------------------

std::atomic<Ux::KeyTable*> LineCorrespondences_TemporarySplitOfFeatureParams::attrNames{nullptr};
std::atomic<line_params_detail::DefinitionMap*> LineCorrespondences_TemporarySplitOfFeatureParams::attrDefMap{nullptr};

// The base block's field table takes the class name from this record, so the literal here is the
// one place where the name is spelled for both.
LineCorrespondences_TemporarySplitOfFeatureParams::ClassCreator::ClassCreator()
    : Kv_1_1::UxClass(L"LineCorrespondences_TemporarySplitOfFeatureParams", Ux::AttrContainer::Class(), classModule(),
                      Kv_1_1::ClassVersion(0)) {
    Kv_1_1::ClassRegistry::add(this);
}
LineCorrespondences_TemporarySplitOfFeatureParams::ClassCreator::~ClassCreator() {
    LineCorrespondences_TemporarySplitOfFeatureParams::clearStatics();
}
Kv_1_1::BaseNode* LineCorrespondences_TemporarySplitOfFeatureParams::ClassCreator::create() const {
    return new LineCorrespondences_TemporarySplitOfFeatureParams(CREATE_NEW, nullptr);
}
void LineCorrespondences_TemporarySplitOfFeatureParams::ClassCreator::initClassStatics() const {
    LineCorrespondences_TemporarySplitOfFeatureParams::initStatics();
}
void LineCorrespondences_TemporarySplitOfFeatureParams::ClassCreator::clearClassStatics() const {
    LineCorrespondences_TemporarySplitOfFeatureParams::clearStatics();
}

LineCorrespondences_TemporarySplitOfFeatureParams::LineCorrespondences_TemporarySplitOfFeatureParams(
    CreateType createType, const LineCorrespondences_TemporarySplitOfFeatureParams* source)
    : Ux::AttrContainer(createType, source) {}
LineCorrespondences_TemporarySplitOfFeatureParams::~LineCorrespondences_TemporarySplitOfFeatureParams() = default;

// Called last at load time, but the base block's field table may have created the record before
// that.
const Kv_1_1::UxClass* LineCorrespondences_TemporarySplitOfFeatureParams::Class() {
    classModule();
    static const ClassCreator creator;
    return &creator;
}

Ux::AttrContainer* LineCorrespondences_TemporarySplitOfFeatureParams::checkCreateField(const Kv_1_1::String& name) {
    return name == Class()->getName() ? new LineCorrespondences_TemporarySplitOfFeatureParams(CREATE_NEW, nullptr)
                                      : nullptr;
}

void LineCorrespondences_TemporarySplitOfFeatureParams::initStatics() {
    line_params_detail::buildTables(attrDefs(), attrNames, attrDefMap);
}

void LineCorrespondences_TemporarySplitOfFeatureParams::clearStatics() {
    line_params_detail::clearTables(attrNames, attrDefMap);
}

const Kv_1_1::UxClass* LineCorrespondences_TemporarySplitOfFeatureParams::getClassType() const { return Class(); }

LineCorrespondences_TemporarySplitOfFeatureParams* LineCorrespondences_TemporarySplitOfFeatureParams::duplicate(
    CreateType createType) const {
    return line_params_detail::duplicateObject<LineCorrespondences_TemporarySplitOfFeatureParams>(*this, createType);
}

// Three doubles and three ints. The ints are tokens 2, 3 and 6, and createAttributes must have
// made them as INT attributes or their setters throw.
void LineCorrespondences_TemporarySplitOfFeatureParams::init(CreateType createType, const Ux::AttrContainer* source) {
    if (createType == CREATE_EMPTY) source = nullptr;
    Ux::registerAttributeTypes();
    Ux::BlockUpdateObservers guard(Ux::Observer::srcToCopyTable(), this, source);
    Ux::AttrContainer::init(createType, source);
    createAttributes(attrDefs(), createType, source);
    guard.close();
    if (source != nullptr) return;
    setName(getClassType()->getName(), 0);
    TimeThreshold(0.5);
    MaxNumberUnsuccesfulAttempts(4);
    MinNumLinesInPlane(4);
    // Same three numbers as in LineCorrespondences_FindFeaturesBasedOnLineImageParams, but stored
    // separately; a change meant for both must be made in both.
    RansacDistanceThresh(0.01);
    RansacNormalAngleThresh(88.0);
    RansacNumIterations(20);
}

// The search goes by the exact spelling in the table, so MaxNumberUnsuccesfulAttempts has to be
// asked for letter by letter as it stands there.
unsigned LineCorrespondences_TemporarySplitOfFeatureParams::getAttrToken(const Kv_1_1::String& name) const {
    const unsigned token = line_params_detail::tokenOf(attrNames, attrDefs(), name);
    return token != NO_TOKEN ? token : Ux::AttrContainer::getAttrToken(name);
}

const Kv_1_1::String& LineCorrespondences_TemporarySplitOfFeatureParams::getAttrName(unsigned token) const {
    const Kv_1_1::String* name = line_params_detail::nameOf(attrNames, attrDefs(), token);
    return name != nullptr ? *name : Ux::AttrContainer::getAttrName(token);
}

const Ux::AttrDefinition* LineCorrespondences_TemporarySplitOfFeatureParams::getAttrDefinition(unsigned token) const {
    const Ux::AttrDefinition* definition = line_params_detail::definitionOf(attrDefMap, token);
    return definition != nullptr ? definition : Ux::AttrContainer::getAttrDefinition(token);
}

int LineCorrespondences_TemporarySplitOfFeatureParams::getNumAttributes() const { return 6; }
int LineCorrespondences_TemporarySplitOfFeatureParams::getLastFieldToken() const { return -1; }

void LineCorrespondences_TemporarySplitOfFeatureParams::TimeThreshold(const double& value) {
    line_params_detail::setAttributeValue<double>(
        *this, classLock(), 1, L"LineCorrespondences_TemporarySplitOfFeatureParams::TimeThreshold", value);
}
// The method name, the record's name and the text for the exception are separate spellings of one
// name and have to be changed together.
void LineCorrespondences_TemporarySplitOfFeatureParams::MaxNumberUnsuccesfulAttempts(const int& value) {
    line_params_detail::setAttributeValue<int>(
        *this, classLock(), 2, L"LineCorrespondences_TemporarySplitOfFeatureParams::MaxNumberUnsuccesfulAttempts",
        value);
}
void LineCorrespondences_TemporarySplitOfFeatureParams::MinNumLinesInPlane(const int& value) {
    line_params_detail::setAttributeValue<int>(
        *this, classLock(), 3, L"LineCorrespondences_TemporarySplitOfFeatureParams::MinNumLinesInPlane", value);
}
void LineCorrespondences_TemporarySplitOfFeatureParams::RansacDistanceThresh(const double& value) {
    line_params_detail::setAttributeValue<double>(
        *this, classLock(), 4, L"LineCorrespondences_TemporarySplitOfFeatureParams::RansacDistanceThresh", value);
}
void LineCorrespondences_TemporarySplitOfFeatureParams::RansacNormalAngleThresh(const double& value) {
    line_params_detail::setAttributeValue<double>(
        *this, classLock(), 5, L"LineCorrespondences_TemporarySplitOfFeatureParams::RansacNormalAngleThresh", value);
}
// Token 6 is an int here but a double in LineCorrespondences_FindFeaturesBasedOnLineImageParams,
// so an int written to token 6 of that block would throw.
void LineCorrespondences_TemporarySplitOfFeatureParams::RansacNumIterations(const int& value) {
    line_params_detail::setAttributeValue<int>(
        *this, classLock(), 6, L"LineCorrespondences_TemporarySplitOfFeatureParams::RansacNumIterations", value);
}

// Records of both types can stand in any order, as each carries its own type; only the end record
// has to be last.
const Ux::AttrDefinition* LineCorrespondences_TemporarySplitOfFeatureParams::attrDefs() {
    static const std::array<Ux::AttrDefinition, 7> definitions{{
        {1, Kv_1_1::String(L"TimeThreshold"), Ux::AttrTypes::DOUBLE, line_params_detail::ATTRIBUTE_FLAGS},
        {2, Kv_1_1::String(L"MaxNumberUnsuccesfulAttempts"), Ux::AttrTypes::INT, line_params_detail::ATTRIBUTE_FLAGS},
        {3, Kv_1_1::String(L"MinNumLinesInPlane"), Ux::AttrTypes::INT, line_params_detail::ATTRIBUTE_FLAGS},
        {4, Kv_1_1::String(L"RansacDistanceThresh"), Ux::AttrTypes::DOUBLE, line_params_detail::ATTRIBUTE_FLAGS},
        {5, Kv_1_1::String(L"RansacNormalAngleThresh"), Ux::AttrTypes::DOUBLE, line_params_detail::ATTRIBUTE_FLAGS},
        {6, Kv_1_1::String(L"RansacNumIterations"), Ux::AttrTypes::INT, line_params_detail::ATTRIBUTE_FLAGS},
        line_params_detail::endRecord(7),
    }};
    return definitions.data();
}

Kv_1_1::CriticalSection& LineCorrespondences_TemporarySplitOfFeatureParams::classLock() {
    static Kv_1_1::CriticalSection lock(line_params_detail::LOCK_SPIN_COUNT);
    return lock;
}

namespace {

// Registers every class when the library is loaded, in the order of the table above; a class
// that is used earlier registers itself on that first use.
[[maybe_unused]] const bool classesRegistered = [] {
    // Called only for the side effect of creating and registering the record. The records are
    // destroyed at exit in the reverse order of their creation.
    LineCorrespondences_ColCorrespondParams::Class();
    LineCorrespondences_ConvertToBaseLineParams::Class();
    LineCorrespondences_FeatureAntiCorrespondParams::Class();
    LineCorrespondences_FindFeaturesBasedOnLineImageParams::Class();
    LineCorrespondences_QboLinesToTargetCorrespParams::Class();
    LineCorrespondences_QuiboFeatParams::Class();
    LineCorrespondences_HokLinesToTargetCorrespParams::Class();
    LineCorrespondences_IntersectParams::Class();
    // Stands before its two variants. Even in another order it would be registered first, because
    // their constructors fetch this record as their parent.
    LineCorrespondences_SpatialLinesCorrespCreationBaseParameters::Class();
    LineCorrespondences_SpatialLinesCorrespCreationParameters::Class();
    LineCorrespondences_SpatialLinesCorrespZTranslationCreationParameters::Class();
    // These last two are child blocks of the base block. They can come after it because its record
    // does not depend on them; only its field table does.
    LineCorrespondences_TargetsFromFeaturesParams::Class();
    LineCorrespondences_TemporarySplitOfFeatureParams::Class();
    // The value only gives the lambda something to initialise the constant with, which is what
    // makes it run during static initialisation.
    return true;
}();

}  // namespace

}  // namespace Ux::Ambula
