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

#include <cstddef>
#include <vector>

#include "kv/SmartPtr.h"
#include "kv/String.h"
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

    AttrContainer() = default;
    ~AttrContainer() override;

    static const Kv_1_1::UxClass* Class();
    const Kv_1_1::UxClass* getClassType() const override { return Class(); }

    // Token <-> name; NO_TOKEN and the null string for what the container does not hold.
    virtual unsigned getAttrToken(const Kv_1_1::String& name) const;
    virtual const Kv_1_1::String& getAttrName(unsigned token) const;

    // The attribute of a token, or null.
    Attribute* getAttribute(unsigned token) const noexcept;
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

protected:
    // Places a statically declared attribute under its token (below FIRST_DYNAMIC_TOKEN;
    // another token throws Ux::InternalErrorException and frees an unreferenced attribute).
    void placeAttribute(unsigned token, Attribute* attribute);

private:
    std::vector<Kv_1_1::SmartPtr<Attribute>> attributeBlock_;
    std::vector<Kv_1_1::SmartPtr<Attribute>> dynamicAttributes_;
    KeyTable dynamicNames_;
};

}  // namespace Ux
