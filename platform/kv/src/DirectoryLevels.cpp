// Kv_1_1::Directory: levels, creation and listing.
#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "kv/Directory.h"
#include "kv/File.h"

namespace Kv_1_1 {

namespace {
std::filesystem::path toPath(const String& s) { return std::filesystem::path(s.wstr()); }
String fromPath(const std::filesystem::path& p) { return String(p.wstring()); }

// Matching is case-sensitive. For "aab" against "*ab", the star first takes nothing, 'a' matches,
// then 'b' fails at the second 'a'; the star is widened by one character and "ab" matches to the
// end.
bool matches(const wchar_t* name, const wchar_t* nameEnd, const wchar_t* pattern, const wchar_t* patternEnd) {
    // Iterative wildcard match with one backtracking point for the last '*'.
    const wchar_t* star = nullptr;
    const wchar_t* resume = nullptr;
    while (name != nameEnd) {
        if (pattern != patternEnd && (*pattern == L'?' || *pattern == *name)) {
            ++name;
            ++pattern;
        } else if (pattern != patternEnd && *pattern == L'*') {
            // Let the star match nothing at first, and remember where to retry from.
            star = pattern++;
            resume = name;
        } else if (star != nullptr) {
            // Mismatch after a star: widen it by one character and restart just behind it. Only
            // the latest star needs retrying, as an earlier one could gain nothing by taking more.
            pattern = star + 1;
            name = ++resume;
        } else {
            return false;
        }
    }
    while (pattern != patternEnd && *pattern == L'*') ++pattern;
    // Pattern characters left over here mean that the name ended too early.
    return pattern == patternEnd;
}
}  // namespace

SmartPtr<Directory> Directory::appendLevel(const String& name) const {
    const std::wstring level = name.wstr();
    // The explicit length 3 makes the terminating-looking NUL part of the searched set; without it
    // the literal would end before it.
    const bool plain = !level.empty() && level != L"." && level != L".." &&
                       level.find_first_of(std::wstring(L"/\\\0", 3)) == std::wstring::npos;
    if (!plain) {
        throw std::invalid_argument(
            "A folder level must be one plain name: not empty, \".\" or \"..\", "
            "without '/', '\\' or NUL: \"" +
            name.toUtf8() + "\"");
    }
    // With no path yet, the level itself becomes a relative path.
    const String path = path_.isEmpty() ? name : fromPath(toPath(path_) / toPath(name));
    return SmartPtr<Directory>(new Directory(path));
}

bool Directory::create() const {
    if (path_.isEmpty()) return false;
    std::error_code error;
    std::filesystem::create_directories(toPath(path_), error);
    // The error code is dropped because this check decides: a folder that was already there counts
    // as success, a plain file at the path does not.
    return exists();
}

bool Directory::matchesWildcard(const String& name, const String& pattern) {
    const std::wstring n = name.wstr();
    const std::wstring p = pattern.wstr();
    return matches(n.data(), n.data() + n.size(), p.data(), p.data() + p.size());
}

std::vector<String> Directory::collectDirectories(const String& pattern, bool foldersOnly) const {
    std::vector<String> names;
    if (!exists()) return names;
    std::error_code error;
    // The error-code forms end the loop instead of throwing when the folder cannot be opened or
    // read further; names gathered until then are returned.
    for (std::filesystem::directory_iterator it(toPath(path_), error), end; !error && it != end; it.increment(error)) {
        // This test follows links, so a link to a folder counts as a folder.
        if (foldersOnly && !it->is_directory(error)) continue;
        const String entry = fromPath(it->path().filename());
        if (matchesWildcard(entry, pattern)) names.push_back(entry);
    }
    // The file system lists entries in no defined order; sorting makes the result repeatable.
    std::sort(names.begin(), names.end());
    return names;
}

// A null directory or an empty path leaves the name to stand alone. An absolute name replaces the
// directory when the two are joined.
SmartPtr<File> File::fromString(const SmartPtr<const Directory>& directory, const String& name) {
    if (!directory || directory->getPath().isEmpty()) return fromString(name);
    return fromString(fromPath(toPath(directory->getPath()) / toPath(name)));
}

}  // namespace Kv_1_1
