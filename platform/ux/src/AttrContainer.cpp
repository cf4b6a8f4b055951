/*
 * Keeps a container's attributes in two lists: one indexed directly by token for placed
 * attributes, and one for attributes added by name, whose tokens start at FIRST_DYNAMIC_TOKEN.
 * Both ways in hold a reference and set the attribute's location to this container; the destructor
 * clears that link again. Lookup by key tries the attributes first, then an observer that is
 * itself an attribute.
 */
#include "ux/AttrContainer.h"

#include "ux/Exceptions.h"

namespace Ux {

AttrContainer::AttrContainer(CreateType /*createType*/, const AttrContainer* /*source*/) {}

AttrContainer::~AttrContainer() {
    // Attributes may outlive the container through other references; they must not point
    // back at it.
    for (auto* list : {&attributeBlock_, &dynamicAttributes_})
        for (const auto& attribute : *list)
            if (attribute && attribute->getLocation(Attribute::NO_INDEX) == this) attribute->setLocation(nullptr);
}

const Kv_1_1::UxClass* AttrContainer::Class() {
    static const Kv_1_1::UxClass record(L"Ux::AttrContainer", Observer::Class());
    return &record;
}

unsigned AttrContainer::getAttrToken(const Kv_1_1::String& name) const { return dynamicNames_.keyToToken(name); }

const Kv_1_1::String& AttrContainer::getAttrName(unsigned token) const { return dynamicNames_.tokenToKey(token); }

Attribute* AttrContainer::findAnyAttr(const Kv_1_1::String& key) const {
    if (Attribute* attribute = findAttribute(key)) return attribute;
    Observer* observer = inqObserver(key);
    if (observer != nullptr && observer->isKindOf(Attribute::Class())) return static_cast<Attribute*>(observer);
    return nullptr;
}

bool AttrContainer::addAttribute(Attribute* attribute, const Kv_1_1::String& key) {
    const Kv_1_1::SmartPtr<Attribute> held(attribute);  // a refused new attribute is freed
    if (attribute == nullptr || key.isEmpty() || getAttrToken(key) != NO_TOKEN) return false;
    // The token is the base plus the position, so the third attribute added gets
    // FIRST_DYNAMIC_TOKEN + 2. List and name table must stay in step, hence the pop_back when
    // addEntry throws.
    const auto token = static_cast<unsigned>(FIRST_DYNAMIC_TOKEN + dynamicAttributes_.size());
    dynamicAttributes_.emplace_back(attribute);
    try {
        dynamicNames_.addEntry(token, key);
    } catch (...) {
        dynamicAttributes_.pop_back();
        throw;
    }
    attribute->setLocation(this);
    return true;
}

void AttrContainer::placeAttribute(unsigned token, Attribute* attribute) {
    const Kv_1_1::SmartPtr<Attribute> held(attribute);
    if (token >= FIRST_DYNAMIC_TOKEN)
        throw InternalErrorException(L"Token of a static attribute out of range.", L"Ux::AttrContainer::placeAttribute",
                                     L"AttrContainer", __LINE__);
    // Growing can leave gaps: token 5 in an empty block makes six slots, 0 to 4 null, so readers
    // must test for null.
    if (token >= attributeBlock_.size()) attributeBlock_.resize(token + 1);
    attributeBlock_[token] = held;
    if (attribute != nullptr) attribute->setLocation(this);
}

}  // namespace Ux
