/*
 * Builds the cancel exception by passing the throw location and CODE to VisibleException, leaving
 * the other texts empty.
 */
#include "ambula/foundation/Exceptions.h"

namespace Ux::Ambula {

CancelException::CancelException(const Kv_1_1::String& function, const Kv_1_1::String& file, unsigned int line)
    : Ux::VisibleException(L"Cancel-Exception", Kv_1_1::String(), function, file, line, nullptr, CODE, Kv_1_1::String(),
                           Kv_1_1::String()) {}

}  // namespace Ux::Ambula
