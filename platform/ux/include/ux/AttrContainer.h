#pragma once
// Ux::AttrContainer: a framework object whose values are named attributes.
//
// Every attribute of a container has a token. Lookup by name is getAttrToken(name) followed
// by getAttribute(token):
//   - tokens below the size of the attribute block are the attributes a class declares
//     statically, in its own token order (placed by the class with placeAttribute);
//   - tokens from FIRST_DYNAMIC_TOKEN on are the attributes added at run time with
//     addAttribute, in the order they were added.
// A name belongs to at most one attribute: addAttribute refuses a name that is taken.
//
// How a class with statically declared attributes builds on this (the parameter classes):
//   - it keeps, as class statics, a definition table {token, name, value type, flags} and a
//     Ux::KeyTable of its names, and a Kv_1_1::CriticalSection (spin count 4000) that its
//     setters take around Attr<T>::setValue;
//   - it overrides getAttrToken/getAttrName to answer from its own table first and to ask its
//     parent class otherwise (down to this class, which answers for the run-time attributes);
//   - when it is initialised it creates one attribute per definition and places it under
//     its token, so that a getter is an index into the block: no lock, no allocation, safe
//     for concurrent readers while nobody writes;
//   - child containers (fields) are observers of their own, reached by name through
//     inqObserver and by token through the class's field table.
// The container holds its attributes by reference and tells them (setLocation) where they
// belong; it is not locked: its owner serialises access (the options through their lock).
//
// Classes with declared attributes and child blocks (ux/AttrDefinition.h):
//   - init(type, source) gives a constructed object its content; here (the framework's part)
//     it copies, from a source and unless type is CREATE_EMPTY, the source's name, its
//     run-time attributes and its child blocks (each child a copy of the source's child);
//   - createAttributes(table, type, source) creates one attribute per definition under its
//     token: a copy of the source's attribute of that token (converted through its text
//     form when its type differs), else a new one of the definition's type with the zero value;
//   - createFields(table, type, source) creates one child block per field definition: an
//     object of the named class made through Kv_1_1::ClassRegistry and initialised from the
//     source's child of that token, or with its defaults;
//   - the name and definition lookups are virtual; this class answers for the run-time
//     attributes and its own field store, derived classes answer from their tables first.
// Equality (isEqualTo) compares the class, every attribute value and every child block, not
// the names. toJson gives an object {attribute name: value, field name: child object};
// updateFromJson applies such an object and keeps the old value of every item it cannot
// apply (unknown key, wrong JSON type, a child that is not an object). writeTo/readFrom store
// a whole container in keyword text (ux/ModelFormat.h), one item per line:
//     name "LineCorrespondences_IntersectParams"
//     TolAngle "10"
//     lineCorrespondences_IntersectParams {
//     ...the child's items...
//     }
// Attribute values are written in their exact text form (toString), in double quotes, so a
// read gives back every value bit for bit; unknown items (and unknown blocks, whole) are
// skipped with status 23, a malformed or truncated item ends the read with status 19.

#include <cstddef>
#include <functional>
#include <iosfwd>
#include <vector>

#include <json/value.h>

#include "kv/SmartPtr.h"
#include "kv/String.h"
#include "ux/AttrDefinition.h"
#include "ux/Attribute.h"
#include "ux/KeyTable.h"
#include "ux/Observer.h"

namespace Ux {

template <class T>
class Attr;

class AttrContainer : public Observer {
public:
    static constexpr unsigned NO_TOKEN = KeyTable::NO_TOKEN;
    static constexpr unsigned FIRST_DYNAMIC_TOKEN = 0x10000;

    // Visits (token, name, attribute); returning false stops the visit.
    using AttributeVisitor = std::function<bool(unsigned token, const Kv_1_1::String& name, Attribute& attribute)>;

    // The object is empty until init; createType and source are what init is given.
    explicit AttrContainer(CreateType createType = CREATE_NEW, const AttrContainer* source = nullptr);
    ~AttrContainer() override;

    static const Kv_1_1::UxClass* Class();
    const Kv_1_1::UxClass* getClassType() const override { return Class(); }

    // Token <-> name; NO_TOKEN and the null string for what the container does not hold.
    virtual unsigned getAttrToken(const Kv_1_1::String& name) const;
    virtual const Kv_1_1::String& getAttrName(unsigned token) const;
    // The definition record of a token; null here (run-time attributes have none).
    virtual const AttrDefinition* getAttrDefinition(unsigned token) const;
    // The highest declared attribute token (0 here) and the highest child-field token (-1).
    virtual int getNumAttributes() const;
    virtual int getLastFieldToken() const;

    // The attribute of a token, or null. No lock, no allocation.
    Attribute* getAttribute(unsigned token) const noexcept {
        if (token < attributeBlock_.size()) return attributeBlock_[token].get();
        if (token >= FIRST_DYNAMIC_TOKEN && token - FIRST_DYNAMIC_TOKEN < dynamicAttributes_.size())
            return dynamicAttributes_[token - FIRST_DYNAMIC_TOKEN].get();
        return nullptr;
    }
    // The attribute of a name, or null.
    Attribute* findAttribute(const Kv_1_1::String& key) const { return getAttribute(getAttrToken(key)); }
    // As findAttribute; when the container holds none, an attribute that inqObserver finds.
    Attribute* findAnyAttr(const Kv_1_1::String& key) const;
    // As findAnyAttr, kept only when its class derives from Ux::Attr<T> (instances for the
    // value types of Ux::Attr, compiled with them).
    template <class T>
    Attr<T>* findAttr(const Kv_1_1::String& key) const;

    // Adds an attribute under a name and takes a reference on it. Refuses (false) a null
    // attribute, an empty name and a name the container already holds; a refused attribute
    // that nobody else references is freed.
    bool addAttribute(Attribute* attribute, const Kv_1_1::String& key);
    // Sets the value of the Ux::Attr<T> of a name, adding one when the name is free; false
    // when it could not be set (compiled for std::vector<double>).
    template <class T>
    bool setAttrValue(const Kv_1_1::String& name, const T& value);

    std::size_t dynamicAttributeCount() const noexcept { return dynamicAttributes_.size(); }

    // Content (see above).
    virtual void init(CreateType createType, const AttrContainer* source);
    void createAttributes(const AttrDefinition* definitions, CreateType createType, const AttrContainer* source);
    void createFields(const FieldDefinition* definitions, CreateType createType, const AttrContainer* source);

    // Child blocks: the child of a field token, or null; the framework's field store.
    AttrContainer* getField(unsigned token) const noexcept {
        return token < fieldBlock_.size() ? fieldBlock_[token].get() : nullptr;
    }
    bool hasFieldStore() const noexcept { return fieldNames_.size() != 0; }
    virtual unsigned getFieldToken(const Kv_1_1::String& name) const;
    virtual const Kv_1_1::String& getFieldName(unsigned token) const;
    // The registry section of a child block: the field name it is held under; without a
    // child, the name of this container's class.
    virtual Kv_1_1::String getFieldRegistryPrefix(const AttrContainer* child) const;

    // The object's name (flags are the framework's, unused here).
    virtual void setName(const Kv_1_1::String& name, int flags);
    const Kv_1_1::String& getName() const noexcept { return name_; }

    // A new object of the same class (reference count 0), initialised from this one, or with
    // CREATE_EMPTY from nothing. Here: a plain container with copies of the run-time
    // attributes and child blocks.
    virtual AttrContainer* duplicate(CreateType createType) const;
    // A full copy: duplicate(CREATE_COPY), values and child blocks included.
    AttrContainer* duplicateAll() const { return duplicate(CREATE_COPY); }
    virtual bool isEqualTo(const AttrContainer& other) const;

    bool attributeVisitor(const AttributeVisitor& visitor) const;

    Json::Value toJson() const;
    // True when every item of the object was applied.
    bool updateFromJson(const Json::Value& json);

    int writeTo(std::ostream& stream, WriteContext* context) const;
    int readFrom(std::istream& stream, ReadContext* context);

protected:
    // Places a statically declared attribute under its token (below FIRST_DYNAMIC_TOKEN;
    // another token throws Ux::InternalErrorException and frees an unreferenced attribute).
    void placeAttribute(unsigned token, Attribute* attribute);

private:
    void placeField(unsigned token, const Kv_1_1::String& name, AttrContainer* child);
    int readItems(std::istream& stream, ReadContext& context);

    std::vector<Kv_1_1::SmartPtr<Attribute>> attributeBlock_;
    std::vector<Kv_1_1::SmartPtr<Attribute>> dynamicAttributes_;
    KeyTable dynamicNames_;
    std::vector<Kv_1_1::SmartPtr<AttrContainer>> fieldBlock_;
    KeyTable fieldNames_;
    Kv_1_1::String name_;
};

}  // namespace Ux
