#include <filesystem>
#include <fstream>
#include <system_error>

#include "kv/Directory.h"

namespace Kv_1_1 {

namespace {
std::filesystem::path pathOf(const String& s) { return std::filesystem::path(s.wstr()); }
}  // namespace

const char* const Directory::OWNER_MARKER = ".ambula-owned";

bool Directory::markOwned() const {
    if (!exists()) return false;
    std::ofstream marker(pathOf(path_) / OWNER_MARKER);
    marker << "made by AmbulaAlgorithms; its contents may be replaced\n";
    return static_cast<bool>(marker);
}

bool Directory::isOwned() const {
    if (!exists()) return false;
    std::error_code error;
    // The marker must be a plain file, not a link planted to point elsewhere.
    return std::filesystem::is_regular_file(std::filesystem::symlink_status(pathOf(path_) / OWNER_MARKER, error));
}

bool Directory::removeContents(bool recursive) const {
    if (!isOwned()) return false;
    // A folder reached through a link is not ours to empty.
    std::error_code error;
    if (std::filesystem::is_symlink(std::filesystem::symlink_status(pathOf(path_), error))) return false;
    bool complete = true;
    for (const auto& entry : std::filesystem::directory_iterator(pathOf(path_), error)) {
        if (entry.path().filename() == OWNER_MARKER) continue;
        const auto status = entry.symlink_status(error);
        if (std::filesystem::is_directory(status)) {
            if (!recursive) continue;
            // remove_all does not follow links inside.
            std::filesystem::remove_all(entry.path(), error);
        } else {
            std::filesystem::remove(entry.path(), error);
        }
        if (error) complete = false;
    }
    return complete;
}

}  // namespace Kv_1_1
