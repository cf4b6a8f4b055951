#pragma once
// The library's own exception types, shown to the user by the host:
//   CancelException  the user cancelled a long computation ("Cancel-Exception", code 23);
//   IOCodeException  stored data could not be read ("IOCode-Exception", its I/O code).

#include "ambula/foundation/IOCodeException.h"
#include "kv/String.h"
#include "ux/Exceptions.h"

namespace Ux::Ambula {

class CancelException : public Ux::VisibleException {
public:
    static constexpr int CODE = 23;

    CancelException(const Kv_1_1::String& function, const Kv_1_1::String& file, unsigned int line);
    ~CancelException() override = default;
};

}  // namespace Ux::Ambula
