#pragma once
// IOCodeException: stored data could not be read or written ("IOCode-Exception", its I/O code).

#include "kv/String.h"
#include "ux/Exceptions.h"

namespace Ux::Ambula {

// Header-only: the platform's data layer, beneath the foundation, throws it too.
class IOCodeException : public Ux::VisibleException {
public:
    IOCodeException(const Kv_1_1::String& function, const Kv_1_1::String& file, unsigned int line, int ioCode_,
                    const Kv_1_1::String& message)
        : Ux::VisibleException(L"IOCode-Exception", Kv_1_1::String(), function, file, line, nullptr, ioCode_, message,
                               Kv_1_1::String()),
          ioCode(ioCode_) {}
    ~IOCodeException() override = default;

    // For the host; the library never reads it back.
    int ioCode;
};

}  // namespace Ux::Ambula
