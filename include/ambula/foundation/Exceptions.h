#pragma once
// The library's own exception types, shown to the user by the host:
//   CancelException  the user cancelled a long computation ("Cancel-Exception", code 23);
//   IOCodeException  stored data could not be read ("IOCode-Exception", its I/O code).

#include "kv/String.h"
#include "ux/Exceptions.h"

namespace Ux::Ambula {

class CancelException : public Ux::VisibleException {
public:
    static constexpr int CODE = 23;

    CancelException(const Kv_1_1::String& function, const Kv_1_1::String& file, unsigned int line);
    ~CancelException() override = default;
};

// Defined inline: the platform's data layer (below the foundation) throws it too.
class IOCodeException : public Ux::VisibleException {
public:
    IOCodeException(const Kv_1_1::String& function, const Kv_1_1::String& file, unsigned int line,
                    int ioCode_, const Kv_1_1::String& message)
        : Ux::VisibleException(L"IOCode-Exception", Kv_1_1::String(), function, file, line, nullptr, ioCode_,
                               message, Kv_1_1::String()),
          ioCode(ioCode_) {}
    ~IOCodeException() override = default;

    // For the host; the library never reads it back.
    int ioCode;
};

}  // namespace Ux::Ambula
