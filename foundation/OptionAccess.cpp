// The option getters of AmbulaOptions.

#include <utility>

#include "ambula/foundation/Attr.h"
#include "data/AmbulaOptions.h"
#include "kv/CriticalSection.h"
#include "ux/ThreadData.h"

template <class T>
T AmbulaOptions::getOption(const Kv_1_1::String& key, const T& defaultValue, bool flag, bool* isFlagged) {
    // Held for the whole lookup, creation and read; the guard leaves it on every exit.
    Kv_1_1::CriticalSectionLock guard(lock, 1);
    if (!available()) return defaultValue;

    const Kv_1_1::SmartPtr<Ux::AttrContainer> container = the()->attributes();

    if (const Ux::Attr<T>* option = container->findAttr<T>(key)) {
        if (isFlagged != nullptr) *isFlagged = option->testFlag(Ux::Attribute::FLAGGED);
        return option->valueHolder().value;
    }

    // A key stored with another value type keeps its option; the reader gets its default.
    // Adding an option of the reader's type under the same key could only be refused.
    if (const Ux::Attribute* other = container->findAnyAttr(key)) {
        if (isFlagged != nullptr) *isFlagged = other->testFlag(Ux::Attribute::FLAGGED);
        return defaultValue;
    }

    Ux::clearSuppressFree();
    const Kv_1_1::SmartPtr<Ux::CustAttr<T>> option(new Ux::CustAttr<T>(Kv_1_1::BaseNode::CREATE_NEW, nullptr));
    option->setFlag(Ux::Attribute::FLAGGED, flag);
    option->setValue(defaultValue, nullptr, nullptr);
    container->addAttribute(option.get(), key);
    if (isFlagged != nullptr) *isFlagged = true;
    return defaultValue;
}

template double AmbulaOptions::getOption<double>(const Kv_1_1::String&, const double&, bool, bool*);
template int AmbulaOptions::getOption<int>(const Kv_1_1::String&, const int&, bool, bool*);
template bool AmbulaOptions::getOption<bool>(const Kv_1_1::String&, const bool&, bool, bool*);
template Kv_1_1::String AmbulaOptions::getOption<Kv_1_1::String>(const Kv_1_1::String&, const Kv_1_1::String&, bool,
                                                                 bool*);
