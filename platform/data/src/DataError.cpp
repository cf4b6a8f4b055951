/*
 * Raises the data layer's exception, cutting the source path to its bare name:
 * "/a/src/Trajectory.cpp" becomes "Trajectory".
 */
#include "DataError.h"

#include <string>

#include "kv/String.h"
#include "ux/Exceptions.h"

namespace data_detail {

void throwDataError(const char* message, const char* function, const char* file, unsigned int line) {
    std::string base(file);
    const std::size_t slash = base.find_last_of("/\\");
    if (slash != std::string::npos) base.erase(0, slash + 1);
    // Searched only after the directory is gone, or a dot in a folder name could be cut at.
    const std::size_t dot = base.find_last_of('.');
    if (dot != std::string::npos) base.erase(dot);
    throw Ux::InternalErrorException(Kv_1_1::String(message), Kv_1_1::String(function), Kv_1_1::String(base.c_str()),
                                     line);
}

}  // namespace data_detail
