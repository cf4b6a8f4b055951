#pragma once
// Kv_1_1::Directory: a folder of the file system, named by its path.
//
// Emptying is guarded: removeContents only empties a folder that carries the owner's mark
// (a marker file that markOwned writes), so a folder that an option happens to name is
// never wiped unless this library made it. It never follows a symbolic link: a link inside
// is removed, not its target. The marker stays.

#include <utility>
#include <vector>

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
    // Creates the folder and any missing parents; true when it exists afterwards. What it
    // already holds stays.
    bool create() const;
    // A new object for the subfolder `name` of this folder. Throws std::invalid_argument for a
    // name that is not one plain level: empty, ".", "..", or holding '/', '\\' or NUL.
    SmartPtr<Directory> appendLevel(const String& name) const;
    // Marks the folder as made by this library (the folder must exist); true on success.
    bool markOwned() const;
    bool isOwned() const;
    // Empties an owned folder: every entry but the marker (subfolders too when recursive,
    // else only files and links). A folder without the mark is left alone (false).
    bool removeContents(bool recursive) const;

    // The name of the marker file.
    static const char* const OWNER_MARKER;

    // The names of the entries of the folder that match the pattern ('*' any run of
    // characters, '?' one character), sorted; with foldersOnly just the folders. An empty
    // list for a folder that does not exist.
    std::vector<String> collectDirectories(const String& pattern, bool foldersOnly) const;
    // Whether a name matches a pattern of '*' and '?' wildcards.
    static bool matchesWildcard(const String& name, const String& pattern);

private:
    explicit Directory(String path) : path_(std::move(path)) {}
    String path_;
};

}  // namespace Kv_1_1
