#pragma once
// How the data layer raises its errors: Ux::InternalErrorException with the message, the
// qualified function name given as text, the source file's base name and the line.

namespace data_detail {

[[noreturn]] void throwDataError(const char* message, const char* function, const char* file, unsigned int line);

}  // namespace data_detail

#define DATA_THROW(function, message) ::data_detail::throwDataError((message), (function), __FILE__, __LINE__)
