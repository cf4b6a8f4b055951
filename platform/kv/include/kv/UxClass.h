#pragma once
// Kv_1_1::UxClass: the run-time class record of a framework class.
//
// Every framework class answers getClassType() with its record; records name their parent
// class, so "does this object's class derive from X" is a walk up the parent chain. Records
// are created once per class (function-local statics of the classes' Class()) and never change.
//
// A record made with a module and a version belongs to a class that objects can be created
// of by name: its creator (a subclass) answers create() and builds or frees the class's
// lookup tables in initClassStatics()/clearClassStatics(). Such a creator registers itself
// with Kv_1_1::ClassRegistry (kv/ClassRegistry.h); a registered record leaves the registry
// when it is destroyed.

#include "kv/String.h"

namespace Kv_1_1 {

class BaseNode;
class Module;

// The version of a class's stored form.
struct ClassVersion {
    explicit ClassVersion(int number = 0) noexcept : version(number) {}
    int version;
};

class UxClass {
public:
    UxClass(const String& name, const UxClass* parent) : name_(name), parent_(parent) {}
    UxClass(const String& name, const UxClass* parent, const Module& module, const ClassVersion& version)
        : name_(name), parent_(parent), module_(&module), version_(version.version) {}
    UxClass(const UxClass&) = delete;
    UxClass& operator=(const UxClass&) = delete;
    virtual ~UxClass();

    const String& getName() const noexcept { return name_; }
    const UxClass* getParent() const noexcept { return parent_; }
    // The module the class belongs to, or null for a record made without one.
    const Module* getModule() const noexcept { return module_; }
    int getVersion() const noexcept { return version_; }

    // True for this class itself and for every class it derives from; false for null.
    bool isDerivedFrom(const UxClass* other) const noexcept {
        for (const UxClass* c = this; c != nullptr; c = c->parent_)
            if (c == other) return true;
        return false;
    }

    // A new object of the class, constructed but not initialised (reference count 0), or
    // null for a class whose objects are not created by name.
    virtual BaseNode* create() const { return nullptr; }
    // Build and free the class's lookup tables; nothing for a plain record.
    virtual void initClassStatics() const {}
    virtual void clearClassStatics() const {}

private:
    const String name_;
    const UxClass* const parent_;
    const Module* const module_ = nullptr;
    const int version_ = 0;
};

}  // namespace Kv_1_1
