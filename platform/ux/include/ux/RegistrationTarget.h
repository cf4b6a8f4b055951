#pragma once
// Ux::RegistrationTarget: a point target of a registration, made from a framework object by
// Ux::RegistrationTargetFactory. It keeps the object it was made from and the target's
// position.
//
// The factory makes targets from initialised Ux::Point3d objects: at the point's position,
// or at a given point instead, moved by a given transform (column-major, translation in the
// last column) when one is given. Any other object, an uninitialised point, a non-finite
// position and a non-finite transform give an empty handle.

#include <utility>

#include "kv/SmartPtr.h"
#include "kv/Vec.h"
#include "ux/RegSettings.h"

namespace Ux {

class RegistrationTarget : public Kv_1_1::BaseNode {
public:
    RegistrationTarget(Kv_1_1::SmartPtr<const Kv_1_1::BaseNode> object, const Kv_1_1::Vec3d<double>& position)
        : object_(std::move(object)), position_(position) {}

    const Kv_1_1::SmartPtr<const Kv_1_1::BaseNode>& getObject() const noexcept { return object_; }
    const Kv_1_1::Vec3d<double>& getPosition() const noexcept { return position_; }

private:
    Kv_1_1::SmartPtr<const Kv_1_1::BaseNode> object_;
    Kv_1_1::Vec3d<double> position_;
};

class RegistrationTargetFactory {
public:
    // The settings may be empty.
    explicit RegistrationTargetFactory(Kv_1_1::SmartPtr<const RegSettings> settings) : settings_(std::move(settings)) {}

    Kv_1_1::SmartPtr<RegistrationTarget> createTargetFromObject(const Kv_1_1::SmartPtr<Kv_1_1::BaseNode>& object,
                                                                const Kv_1_1::Mat4d<double>* trafo = nullptr,
                                                                const Kv_1_1::Vec3d<double>* point = nullptr) const;

private:
    Kv_1_1::SmartPtr<const RegSettings> settings_;
};

}  // namespace Ux
