#pragma once
// Kv_1_1::File: a file of the file system, named by its path.

#include <utility>
#include "kv/Directory.h"

#include "kv/SmartPtr.h"
#include "kv/String.h"

namespace Kv_1_1 {

class File : public BaseNode {
public:
    static SmartPtr<File> fromString(const String& path);
    // The file `name` in `directory`; a null or empty directory leaves the name alone.
    static SmartPtr<File> fromString(const SmartPtr<Directory>& directory, const String& name);
    static SmartPtr<File> fromString(const SmartPtr<const Directory>& directory, const String& name);

    // The path as formed: the folder, a separator and the name.
    const String& getPath() const noexcept { return path_; }
    // The folder part of the path (empty for a bare name).
    SmartPtr<Directory> getDirectory() const;
    // Whether a regular file (or a link to one) is present at the path.
    bool exists() const;
    // The absolute, normalised path (relative paths against the current directory).
    virtual String getFullPath() const;

private:
    explicit File(String path) : path_(std::move(path)) {}
    String path_;
};

}  // namespace Kv_1_1
