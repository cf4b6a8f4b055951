// Ux::AttrContainer: content made by init, declared attributes and child blocks, copies,
// equality and visits.
#include <algorithm>

#include "kv/ClassRegistry.h"
#include "ux/AttrContainer.h"
#include "ux/Exceptions.h"

namespace Ux {

namespace {

// Definition tables carry no length; an entry with an empty name ends them, so a table without one
// would be read past its end.
bool isEnd(const AttrDefinition& definition) { return definition.name.isEmpty(); }
bool isEnd(const FieldDefinition& definition) { return definition.fieldName.isEmpty(); }

// A new attribute for a definition: a copy of the source's attribute where there is one.
Attribute* makeAttribute(const AttrDefinition& definition, Kv_1_1::BaseNode::CreateType createType,
                         const Attribute* source) {
    // The declared type wins: only a source attribute of exactly that class is duplicated. For any
    // other class a new attribute of the declared type is made and takes over the value through
    // copyValueFrom.
    if (source != nullptr && source->getClassType() == AttrTypes::classOf(definition.type))
        return source->duplicate(createType, true);
    Attribute* attribute = AttrTypes::create(definition.type, createType);
    if (source != nullptr) {
        // Nothing owns the new attribute yet, so a failed value copy has to delete it here.
        try {
            attribute->copyValueFrom(*source);
        } catch (...) {
            delete attribute;
            throw;
        }
    }
    return attribute;
}

}  // namespace

// Copies the name, the dynamic attributes and the child blocks. Attributes placed by token are not
// copied here; they come from createAttributes or from the loop in duplicate.
void AttrContainer::init(CreateType createType, const AttrContainer* source) {
    if (source == nullptr || createType == CREATE_EMPTY || source == this) return;
    name_ = source->name_;
    for (std::size_t i = 0; i < source->dynamicAttributes_.size(); ++i) {
        const Attribute* attribute = source->dynamicAttributes_[i].get();
        const Kv_1_1::String& key = source->dynamicNames_.tokenToKey(static_cast<unsigned>(FIRST_DYNAMIC_TOKEN + i));
        // A key already present keeps its attribute. Tokens may therefore differ from the source:
        // if this container already has B and the source holds A, B, C, the order here becomes B,
        // A, C. Keys, not tokens, identify dynamic attributes across containers.
        if (attribute == nullptr || getAttrToken(key) != NO_TOKEN) continue;
        addAttribute(attribute->duplicate(createType, false), key);
    }
    for (unsigned token = 0; token < source->fieldBlock_.size(); ++token) {
        const AttrContainer* child = source->fieldBlock_[token].get();
        if (child == nullptr) continue;
        // A child already at this token is replaced, while the same name under another token makes
        // placeField throw.
        placeField(token, source->fieldNames_.tokenToKey(token), child->duplicate(createType));
    }
}

void AttrContainer::createAttributes(const AttrDefinition* definitions, CreateType createType,
                                     const AttrContainer* source) {
    if (definitions == nullptr) return;
    if (createType == CREATE_EMPTY) source = nullptr;
    for (const AttrDefinition* d = definitions; !isEnd(*d); ++d) {
        // The source is searched by token, not by name, so it must number its attributes as this
        // table does. A token the source lacks gives a newly created attribute with no value
        // copied.
        const Attribute* from = source != nullptr ? source->getAttribute(d->token) : nullptr;
        placeAttribute(d->token, makeAttribute(*d, createType, from));
    }
}

void AttrContainer::createFields(const FieldDefinition* definitions, CreateType createType,
                                 const AttrContainer* source) {
    if (definitions == nullptr) return;
    if (createType == CREATE_EMPTY) source = nullptr;
    for (const FieldDefinition* d = definitions; !isEnd(*d); ++d) {
        Kv_1_1::BaseNode* node = Kv_1_1::ClassRegistry::create(d->className);
        // The cast gives null both for a class that is not registered and for one that is not a
        // container; deleting a null node does nothing, so one branch serves both cases.
        auto* child = dynamic_cast<AttrContainer*>(node);
        if (child == nullptr) {
            delete node;
            Kv_1_1::String message(L"No container class \"");
            message << d->className << L"\" is registered for the child block \"" << d->fieldName << L"\".";
            throw InternalErrorException(message, L"Ux::AttrContainer::createFields", L"AttrContainerContent",
                                         __LINE__);
        }
        // This reference frees the child if init or placeField throws. The child is filled before
        // it is placed, so a failed init leaves no half-made block in the container.
        const Kv_1_1::SmartPtr<AttrContainer> held(child);
        child->init(createType, source != nullptr ? source->getField(d->token) : nullptr);
        placeField(d->token, d->fieldName, child);
    }
}

void AttrContainer::placeField(unsigned token, const Kv_1_1::String& name, AttrContainer* child) {
    const Kv_1_1::SmartPtr<AttrContainer> held(child);
    if (token >= FIRST_DYNAMIC_TOKEN || name.isEmpty())
        throw InternalErrorException(L"Child block without a name or with a token out of range.",
                                     L"Ux::AttrContainer::placeField", L"AttrContainerContent", __LINE__);
    // Placing a name again under its own token replaces the child; under a second token it is
    // refused, since a name must lead to one token.
    const unsigned known = fieldNames_.keyToToken(name);
    if (known != NO_TOKEN && known != token)
        throw InternalErrorException(L"Two child blocks under one name.", L"Ux::AttrContainer::placeField",
                                     L"AttrContainerContent", __LINE__);
    if (token >= fieldBlock_.size()) fieldBlock_.resize(token + 1);
    fieldBlock_[token] = held;
    fieldNames_.addEntry(token, name);
}

const AttrDefinition* AttrContainer::getAttrDefinition(unsigned /*token*/) const { return nullptr; }

int AttrContainer::getNumAttributes() const { return 0; }

// Token 0 is a valid slot, so -1 stands for no child block at all.
int AttrContainer::getLastFieldToken() const { return -1; }

unsigned AttrContainer::getFieldToken(const Kv_1_1::String& name) const {
    const unsigned token = fieldNames_.keyToToken(name);
    // A name alone is not enough: placing a null child still records its name, and such a name
    // answers NO_TOKEN here.
    return getField(token) != nullptr ? token : NO_TOKEN;
}

const Kv_1_1::String& AttrContainer::getFieldName(unsigned token) const { return fieldNames_.tokenToKey(token); }

// Null asks for the container's own prefix, its class name. A child is found by identity, not
// equality, and one that is not held here gives an empty string.
Kv_1_1::String AttrContainer::getFieldRegistryPrefix(const AttrContainer* child) const {
    if (child == nullptr) return getClassType()->getName();
    for (unsigned token = 0; token < fieldBlock_.size(); ++token)
        if (fieldBlock_[token].get() == child) return fieldNames_.tokenToKey(token);
    return Kv_1_1::String();
}

void AttrContainer::setName(const Kv_1_1::String& name, int /*flags*/) { name_ = name; }

AttrContainer* AttrContainer::duplicate(CreateType createType) const {
    const AttrContainer* source = createType == CREATE_EMPTY ? nullptr : this;
    auto* copy = new AttrContainer(createType, source);
    try {
        copy->init(createType, source);
        // init leaves out the attributes placed by token, so they are duplicated here under the
        // same tokens. With CREATE_EMPTY the source is null and the copy stays without content.
        for (unsigned token = 0; source != nullptr && token < attributeBlock_.size(); ++token)
            if (const Attribute* attribute = attributeBlock_[token].get())
                copy->placeAttribute(token, attribute->duplicate(createType, true));
    } catch (...) {
        delete copy;
        throw;
    }
    return copy;
}

bool AttrContainer::isEqualTo(const AttrContainer& other) const {
    if (getClassType() != other.getClassType()) return false;
    // Going to the longer size lets unused slots at the end not matter: blocks of 3 and 5 slots
    // are still equal here if slots 3 and 4 are null.
    const std::size_t blockSize = std::max(attributeBlock_.size(), other.attributeBlock_.size());
    for (unsigned token = 0; token < blockSize; ++token) {
        const Attribute* a = getAttribute(token);
        const Attribute* b = other.getAttribute(token);
        if ((a == nullptr) != (b == nullptr)) return false;
        if (a != nullptr && !a->isEqual(*b)) return false;
    }
    // Dynamic attributes are matched by key, so the order of adding does not count; the size check
    // catches extra ones in the other container. The containers' own names are not compared.
    if (dynamicAttributes_.size() != other.dynamicAttributes_.size()) return false;
    for (std::size_t i = 0; i < dynamicAttributes_.size(); ++i) {
        const Kv_1_1::String& key = dynamicNames_.tokenToKey(static_cast<unsigned>(FIRST_DYNAMIC_TOKEN + i));
        const Attribute* b = other.findAttribute(key);
        if (dynamicAttributes_[i] == nullptr || b == nullptr || !dynamicAttributes_[i]->isEqual(*b)) return false;
    }
    const std::size_t fieldCount = std::max(fieldBlock_.size(), other.fieldBlock_.size());
    for (unsigned token = 0; token < fieldCount; ++token) {
        const AttrContainer* a = getField(token);
        const AttrContainer* b = other.getField(token);
        if ((a == nullptr) != (b == nullptr)) return false;
        // Child blocks must agree in token, name and content, the last checked by recursion.
        if (a != nullptr && (getFieldName(token) != other.getFieldName(token) || !a->isEqualTo(*b))) return false;
    }
    return true;
}

// Visits placed attributes in token order, then dynamic ones in the order they were added,
// skipping null slots. The first false from the visitor ends the walk and is returned. Child
// blocks are not entered.
bool AttrContainer::attributeVisitor(const AttributeVisitor& visitor) const {
    for (unsigned token = 0; token < attributeBlock_.size(); ++token)
        if (Attribute* attribute = attributeBlock_[token].get())
            if (!visitor(token, getAttrName(token), *attribute)) return false;
    for (std::size_t i = 0; i < dynamicAttributes_.size(); ++i) {
        const auto token = static_cast<unsigned>(FIRST_DYNAMIC_TOKEN + i);
        if (Attribute* attribute = dynamicAttributes_[i].get())
            if (!visitor(token, dynamicNames_.tokenToKey(token), *attribute)) return false;
    }
    return true;
}

}  // namespace Ux
