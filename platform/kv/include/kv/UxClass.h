#pragma once
// Kv_1_1::UxClass: the run-time class record of a framework class.
//
// Every framework class answers getClassType() with its record; records name their parent
// class, so "does this object's class derive from X" is a walk up the parent chain. Records
// are created once per class (function-local statics of the classes' Class()) and never change.

#include "kv/String.h"

namespace Kv_1_1 {

class UxClass {
public:
    UxClass(const String& name, const UxClass* parent) : name_(name), parent_(parent) {}
    UxClass(const UxClass&) = delete;
    UxClass& operator=(const UxClass&) = delete;
    virtual ~UxClass() = default;

    const String& getName() const noexcept { return name_; }
    const UxClass* getParent() const noexcept { return parent_; }

    // True for this class itself and for every class it derives from; false for null.
    bool isDerivedFrom(const UxClass* other) const noexcept {
        for (const UxClass* c = this; c != nullptr; c = c->parent_)
            if (c == other) return true;
        return false;
    }

private:
    const String name_;
    const UxClass* const parent_;
};

}  // namespace Kv_1_1
