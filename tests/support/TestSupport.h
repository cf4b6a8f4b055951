#pragma once
// Helpers shared by the test suites.

#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/Progress.h"
#include "kv/String.h"
#include "ux/Exceptions.h"

namespace ambula_test {

// An IProgress that records every call.
class RecordingProgress : public IProgress {
public:
    void setProgress(double percent) override {
        std::lock_guard<std::mutex> lock(mutex_);
        sets_.push_back(percent);
        total_ = percent;
    }
    void addProgress(double points) override {
        std::lock_guard<std::mutex> lock(mutex_);
        adds_.push_back(points);
        total_ += points;
    }
    std::vector<double> sets() const {
        std::lock_guard<std::mutex> l(mutex_);
        return sets_;
    }
    std::vector<double> adds() const {
        std::lock_guard<std::mutex> l(mutex_);
        return adds_;
    }
    double total() const {
        std::lock_guard<std::mutex> l(mutex_);
        return total_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<double> sets_, adds_;
    double total_ = 0.0;
};

// Runs f and returns the internal error it throws; fails the test when it throws none.
template <class F>
Ux::InternalErrorException captureInternalError(F&& f) {
    try {
        f();
    } catch (const Ux::InternalErrorException& e) {
        return e;
    }
    ADD_FAILURE() << "expected Ux::InternalErrorException";
    return Ux::InternalErrorException(L"<none>", L"", L"", 0);
}

inline std::string utf8(const Kv_1_1::String& s) { return s.toUtf8(); }

// The text of the std::out_of_range that f throws, or "<nothing thrown>".
template <class F>
std::string outOfRangeText(F&& f) {
    try {
        f();
    } catch (const std::out_of_range& e) {
        return e.what();
    }
    return "<nothing thrown>";
}

}  // namespace ambula_test

// Expects statement to throw Ux::InternalErrorException with exactly this message.
#define EXPECT_INTERNAL_ERROR(statement, expectedMessage)                                             \
    EXPECT_EQ(::ambula_test::utf8(::ambula_test::captureInternalError([&] { statement; }).getDesc()), \
              std::string(expectedMessage))
