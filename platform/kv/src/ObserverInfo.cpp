/*
 * Creates a parentless class record on first use and returns its address.
 */
#include "kv/ObserverInfo.h"

namespace Kv_1_1 {

const UxClass* ObserverInfo::Class() {
    static const UxClass record(L"Kv_1_1::ObserverInfo", nullptr);
    return &record;
}

}  // namespace Kv_1_1
