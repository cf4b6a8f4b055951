#pragma once
// Kv_1_1::ObserverInfo: a reference-counted note attached to an observer while it changes.
//
// A change announces what it is about to do by attaching infos to the changing observer
// (the proposed value, a cached pending value, a refusal); the observers told of the change
// look them up by class. A transient info belongs to one change and is dropped when that
// change completes; a lasting one stays until it is removed explicitly.

#include "kv/SmartPtr.h"
#include "kv/UxClass.h"

namespace Kv_1_1 {

class ObserverInfo : public BaseNode {
public:
    static const UxClass* Class();
    virtual const UxClass* getClassType() const { return Class(); }

    // Whether the info is dropped when the change it describes completes.
    virtual bool isTransient() const { return true; }
};

}  // namespace Kv_1_1
