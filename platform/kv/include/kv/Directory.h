#pragma once
// Kv_1_1::Directory: a folder of the file system, named by its path.

#include <utility>

#include "kv/SmartPtr.h"
#include "kv/String.h"

namespace Kv_1_1 {

class Directory : public BaseNode {
public:
    static SmartPtr<Directory> fromString(const String& path);

    // The folder's path as given (empty for "no folder").
    const String& getPath() const noexcept { return path_; }
    // Whether a folder exists at the path.
    bool exists() const;

private:
    explicit Directory(String path) : path_(std::move(path)) {}
    String path_;
};

}  // namespace Kv_1_1
