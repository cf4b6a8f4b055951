/*
 * Wraps path text in Directory and File objects and answers questions about it through
 * std::filesystem. Creating an object does not touch the disk; each exists() call queries it anew.
 * The queries use error codes, so file system failures become false or a fallback value.
 */
#include "kv/File.h"

#include <filesystem>
#include <system_error>

#include "kv/Directory.h"

namespace Kv_1_1 {

namespace {
std::filesystem::path toPath(const String& s) { return std::filesystem::path(s.wstr()); }
String fromPath(const std::filesystem::path& p) { return String(p.wstring()); }
}  // namespace

SmartPtr<Directory> Directory::fromString(const String& path) { return SmartPtr<Directory>(new Directory(path)); }

bool Directory::exists() const {
    if (path_.isEmpty()) return false;
    std::error_code error;
    return std::filesystem::is_directory(toPath(path_), error);
}

SmartPtr<File> File::fromString(const String& path) { return SmartPtr<File>(new File(path)); }

SmartPtr<File> File::fromString(const SmartPtr<Directory>& directory, const String& name) {
    if (!directory || directory->getPath().isEmpty()) return fromString(name);
    return fromString(fromPath(toPath(directory->getPath()) / toPath(name)));
}

// A bare file name has no parent part, which gives a Directory with an empty path whose exists()
// is false.
SmartPtr<Directory> File::getDirectory() const { return Directory::fromString(fromPath(toPath(path_).parent_path())); }

String File::getFullPath() const {
    if (path_.isEmpty()) return String();
    std::error_code error;
    const std::filesystem::path full = std::filesystem::absolute(toPath(path_), error);
    // Normalising works on the text alone: "/a/b/../c" becomes "/a/c" without looking at links. If
    // no absolute path can be formed, the stored path is returned as it is.
    return error ? path_ : fromPath(full.lexically_normal());
}

bool File::exists() const {
    if (path_.isEmpty()) return false;
    std::error_code error;
    // Links are followed, and a folder at this path gives false.
    return std::filesystem::is_regular_file(toPath(path_), error);
}

}  // namespace Kv_1_1
