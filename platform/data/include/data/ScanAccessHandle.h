#pragma once
// ScanAccessHandle: scoped access to a scan's point data. The scan hands out its release
// function and a token; the handle calls release(token) once, when it is reset or
// destroyed. An empty handle (no release function) stands for access that was not granted.
// Move-only.

#include <cstdint>
#include <functional>
#include <utility>

class ScanAccessHandle {
public:
    using Release = std::function<void(std::uint64_t token)>;

    ScanAccessHandle() = default;
    ScanAccessHandle(Release release, std::uint64_t token) : release_(std::move(release)), token_(token) {}
    ScanAccessHandle(const ScanAccessHandle&) = delete;
    ScanAccessHandle& operator=(const ScanAccessHandle&) = delete;
    ScanAccessHandle(ScanAccessHandle&& other) noexcept
        : release_(std::exchange(other.release_, nullptr)), token_(other.token_) {}
    ScanAccessHandle& operator=(ScanAccessHandle&& other) noexcept {
        if (this != &other) {
            reset();
            release_ = std::exchange(other.release_, nullptr);
            token_ = other.token_;
        }
        return *this;
    }
    ~ScanAccessHandle() { reset(); }

    explicit operator bool() const noexcept { return static_cast<bool>(release_); }
    std::uint64_t token() const noexcept { return token_; }

    // Gives the access back now; the handle becomes empty.
    void reset() noexcept {
        if (release_) {
            Release release = std::exchange(release_, nullptr);
            release(token_);
        }
    }

private:
    Release release_;
    std::uint64_t token_ = 0;
};
