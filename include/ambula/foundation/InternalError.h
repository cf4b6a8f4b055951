#pragma once
// How the library raises its errors.
//
// Every internal error carries (message, qualified function name, source file, line):
//   - the function is the qualified name of the raising function, derived from the
//     compiler's pretty function name (AMBULA_THROW) or given as fixed text where the
//     name is part of the system's own record (AMBULA_THROW_AS);
//   - the file is the base name of the source file without directory and extension;
//   - the line is the line of the raising statement.
// Cancellation follows the same rule; an empty cancel pointer never cancels.

#include <memory>

#include "core/CancelInfo.h"
#include "kv/String.h"

namespace Ux::Ambula {

// "Ux::Ambula::Bundler::bundle" from "bool Ux::Ambula::Bundler::bundle(...) const".
// Inside a lambda the result is the enclosing function's name, the lambda's name and
// "::operator ()". Function templates lose their "[with ...]" part.
Kv_1_1::String qualifiedFunctionName(const char* prettyFunction);

// "/src/bundler/Bundler.cpp" -> "Bundler".
Kv_1_1::String sourceFileName(const char* path);

[[noreturn]] void throwInternalError(const Kv_1_1::String& message, const Kv_1_1::String& function, const char* file,
                                     unsigned int line);

// Throws CancelException naming the caller (its pretty function name) when cancel is set
// and reports cancellation. The name is only worked out when it throws.
void checkCancel(const std::shared_ptr<Ux::ICancelInfo>& cancel, const char* prettyFunction, const char* file,
                 unsigned int line);

}  // namespace Ux::Ambula

#define AMBULA_PRETTY_FUNCTION ::Ux::Ambula::qualifiedFunctionName(__PRETTY_FUNCTION__)

// Throws Ux::InternalErrorException with the given message (a Kv_1_1::String expression).
#define AMBULA_THROW(message) ::Ux::Ambula::throwInternalError((message), AMBULA_PRETTY_FUNCTION, __FILE__, __LINE__)

// As AMBULA_THROW, with the function name given as fixed text.
#define AMBULA_THROW_AS(function, message) \
    ::Ux::Ambula::throwInternalError((message), Kv_1_1::String(function), __FILE__, __LINE__)

// Throws CancelException when the cancel object (a std::shared_ptr) asks to cancel.
#define AMBULA_CHECK_CANCEL(cancel) ::Ux::Ambula::checkCancel((cancel), __PRETTY_FUNCTION__, __FILE__, __LINE__)
