#pragma once
// Kv_1_1::ClassRegistry: the process-wide table of class records that objects are created of
// by name.
//
// A class's creator adds its record when it is constructed (on the first call of the class's
// Class()) and the record removes itself when it is destroyed. The registry is safe to use
// from any thread; it exists from its first use, whatever the order of static initialisation.

#include <vector>

#include "kv/String.h"

namespace Kv_1_1 {

class BaseNode;
class UxClass;

class ClassRegistry {
public:
    // Adds a record under its name. False when another record holds that name (the first holds).
    static bool add(const UxClass* record);
    // Removes a record; nothing when it is not registered.
    static void remove(const UxClass* record);

    // The record of a name, or null.
    static const UxClass* find(const String& name);
    // A new object of the named class through its record's create(), constructed but not
    // initialised (reference count 0); null for a name nobody registered.
    static BaseNode* create(const String& name);

    // initClassStatics()/clearClassStatics() of every registered record, in registration order.
    static void initClassStatics();
    static void clearClassStatics();

    // The names registered now, in registration order.
    static std::vector<String> names();
};

}  // namespace Kv_1_1
