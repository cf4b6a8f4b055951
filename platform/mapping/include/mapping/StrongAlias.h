#pragma once
// mapping::StrongAlias<T, Tag>: a value of type T that only mixes with values of the same
// alias. Times, durations and sensor ids are such aliases, so a duration cannot be passed
// where a time is expected, nor a time of one kind compared with another.

#include <utility>

namespace mapping {

template <class T, class Tag>
class StrongAlias {
public:
    using ValueType = T;

    constexpr StrongAlias() = default;
    constexpr explicit StrongAlias(T value) : value_(std::move(value)) {}

    constexpr const T& get() const noexcept { return value_; }
    constexpr T& get() noexcept { return value_; }

    friend constexpr bool operator==(const StrongAlias& a, const StrongAlias& b) { return a.value_ == b.value_; }
    friend constexpr bool operator!=(const StrongAlias& a, const StrongAlias& b) { return !(a.value_ == b.value_); }
    friend constexpr bool operator<(const StrongAlias& a, const StrongAlias& b) { return a.value_ < b.value_; }
    friend constexpr bool operator>(const StrongAlias& a, const StrongAlias& b) { return b.value_ < a.value_; }
    friend constexpr bool operator<=(const StrongAlias& a, const StrongAlias& b) { return !(b.value_ < a.value_); }
    friend constexpr bool operator>=(const StrongAlias& a, const StrongAlias& b) { return !(a.value_ < b.value_); }

private:
    T value_{};
};

}  // namespace mapping
