/*
 * Supplies the class records of two notification infos, with ObserverInfo's record as parent; each
 * is built on first use.
 */
#include "ux/NotifyInfos.h"

namespace Ux {

const Kv_1_1::UxClass* InfoFailed::Class() {
    static const Kv_1_1::UxClass record(L"Ux::InfoFailed", Kv_1_1::ObserverInfo::Class());
    return &record;
}

const Kv_1_1::UxClass* CachedAttributeInfo::Class() {
    static const Kv_1_1::UxClass record(L"Ux::CachedAttributeInfo", Kv_1_1::ObserverInfo::Class());
    return &record;
}

}  // namespace Ux
