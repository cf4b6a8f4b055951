#pragma once
// Helpers for tests that work with files and loaded shared objects.

#include <link.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

namespace ambula_test {

// A fresh, empty folder under the system's temporary folder, removed with its contents.
class ScratchFolder {
public:
    explicit ScratchFolder(const std::string& label) {
        static std::atomic<int> counter{0};
        path_ = std::filesystem::temp_directory_path() /
                ("ambula-" + label + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    ~ScratchFolder() {
        std::error_code error;
        std::filesystem::remove_all(path_, error);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Makes a folder the current directory for the guard's lifetime.
class CurrentDirectory {
public:
    explicit CurrentDirectory(const std::filesystem::path& folder) : previous_(std::filesystem::current_path()) {
        std::filesystem::current_path(folder);
    }
    CurrentDirectory(const CurrentDirectory&) = delete;
    CurrentDirectory& operator=(const CurrentDirectory&) = delete;
    ~CurrentDirectory() {
        std::error_code error;
        std::filesystem::current_path(previous_, error);
    }

private:
    std::filesystem::path previous_;
};

// The paths of the shared objects mapped in the process whose file name is `fileName`.
inline std::vector<std::filesystem::path> loadedObjects(const std::string& fileName) {
    struct Query {
        std::string fileName;
        std::vector<std::filesystem::path> found;
    } query{fileName, {}};
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* data) {
            auto* q = static_cast<Query*>(data);
            if (info->dlpi_name != nullptr && *info->dlpi_name != '\0' &&
                std::filesystem::path(info->dlpi_name).filename() == q->fileName)
                q->found.emplace_back(info->dlpi_name);
            return 0;
        },
        &query);
    return query.found;
}

}  // namespace ambula_test
