#pragma once
// Notify infos of the attribute change protocol.
//
// Ux::InfoFailed: attached by a to-change observer to refuse the change it is asked about.
// Ux::CachedAttributeInfo: marks an attribute whose new value waits in a cached attribute
// while the framework's cached-attribute update is pending; readers then read the cached
// attribute. It lasts until the pending update is applied or dropped.

#include "kv/ObserverInfo.h"
#include "kv/SmartPtr.h"
#include "ux/Attribute.h"

namespace Ux {

class InfoFailed : public Kv_1_1::ObserverInfo {
public:
    static const Kv_1_1::UxClass* Class();
    const Kv_1_1::UxClass* getClassType() const override { return Class(); }
};

class CachedAttributeInfo : public Kv_1_1::ObserverInfo {
public:
    explicit CachedAttributeInfo(Attribute* cached) : cached_(cached) {}

    static const Kv_1_1::UxClass* Class();
    const Kv_1_1::UxClass* getClassType() const override { return Class(); }
    bool isTransient() const override { return false; }

    Attribute* getCachedAttribute() const noexcept { return cached_.get(); }

private:
    Kv_1_1::SmartPtr<Attribute> cached_;
};

}  // namespace Ux
