#pragma once
// Ux::Point3d: a framework point object: a position in the workspace. Made new, it is not
// initialised; init() sets it up at the origin, and the position is then set through
// position().

#include "kv/SmartPtr.h"
#include "kv/Vec.h"

namespace Ux {

class Point3d : public Kv_1_1::BaseNode {
public:
    // The point's position attribute.
    class Position {
    public:
        const Kv_1_1::Vec3d<double>& getValue() const noexcept { return value_; }
        void setValue(const Kv_1_1::Vec3d<double>& value) noexcept { value_ = value; }

    private:
        Kv_1_1::Vec3d<double> value_{};
    };

    Point3d() = default;

    void init() noexcept {
        initialised_ = true;
        position_.setValue({});
    }
    bool isInitialised() const noexcept { return initialised_; }

    Position& position() noexcept { return position_; }
    const Position& position() const noexcept { return position_; }

private:
    bool initialised_ = false;
    Position position_;
};

}  // namespace Ux
