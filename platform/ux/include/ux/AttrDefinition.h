#pragma once
// Declarations of statically declared attributes and child blocks, and the table of the
// framework's attribute value types.
//
// A class declares its attributes in a table of Ux::AttrDefinition records, in token order,
// closed by an end record (token = last token + 1, null name, type END_TYPE, flags END_FLAGS);
// its child blocks (fields) in a table of Ux::FieldDefinition records, closed by a record
// with a null field name. Ux::AttrContainer::createAttributes and createFields read the
// tables up to the end record.
//
// Ux::AttrTypes maps a value-type code to the attribute class that holds values of that type
// and to a maker of new attributes of it. The typed attributes are compiled above this layer,
// so their library registers them (Ux::registerAttributeTypes in the foundation); a code that
// nobody registered makes createAttributes fail with Ux::InternalErrorException.

#include <cstdint>

#include "kv/SmartPtr.h"
#include "kv/String.h"
#include "kv/UxClass.h"

namespace Ux {

class Attribute;

struct AttrDefinition {
    static constexpr std::uint32_t END_TYPE = 54;
    static constexpr std::uint32_t END_FLAGS = 1;

    std::uint32_t token;
    Kv_1_1::String name;
    std::uint32_t type;
    std::uint32_t flags;
};

struct FieldDefinition {
    std::uint32_t token;
    Kv_1_1::String fieldName;
    Kv_1_1::String className;
};

class AttrTypes {
public:
    // Value-type codes of the framework.
    static constexpr std::uint32_t INT = 0;
    static constexpr std::uint32_t DOUBLE = 9;

    // A new attribute of the type (reference count 0) holding the type's zero value.
    using Maker = Attribute* (*)(Kv_1_1::BaseNode::CreateType createType);

    // Registers a type; the first registration of a code holds. Safe from any thread.
    static void add(std::uint32_t code, const Kv_1_1::UxClass* attributeClass, Maker maker);
    // A new attribute of the code; throws Ux::InternalErrorException for an unknown code.
    static Attribute* create(std::uint32_t code, Kv_1_1::BaseNode::CreateType createType);
    // The attribute class of a code, or null.
    static const Kv_1_1::UxClass* classOf(std::uint32_t code);
    // The code whose class is exactly the attribute's class; false when none is registered.
    static bool codeOf(const Attribute& attribute, std::uint32_t& code);
};

}  // namespace Ux
