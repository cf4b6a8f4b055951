/*
 * Makes a registration target from an initialised Point3d, using the caller's position if given
 * and otherwise the object's own, moved by an optional matrix. Other objects, and positions that
 * are not finite, give an empty pointer.
 */
#include "ux/RegistrationTarget.h"

#include <cmath>

#include "ux/Point3d.h"

namespace Ux {

namespace {

bool isFinite(const Kv_1_1::Vec3d<double>& p) { return std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z); }

}  // namespace

Kv_1_1::SmartPtr<RegistrationTarget> RegistrationTargetFactory::createTargetFromObject(
    const Kv_1_1::SmartPtr<Kv_1_1::BaseNode>& object, const Kv_1_1::Mat4d<double>* trafo,
    const Kv_1_1::Vec3d<double>* point) const {
    const auto* source = dynamic_cast<const Point3d*>(object.get());
    if (source == nullptr || !source->isInitialised()) return {};

    Kv_1_1::Vec3d<double> position = point ? *point : source->position().getValue();
    if (trafo) {
        Kv_1_1::Vec3d<double> moved;
        // Column 3 holds the translation, and the fourth row is not read. The result goes to moved
        // because later rows still need the original x, y and z.
        for (std::size_t row = 0; row < 3; ++row)
            moved[row] = (*trafo)(row, 0) * position.x + (*trafo)(row, 1) * position.y + (*trafo)(row, 2) * position.z +
                         (*trafo)(row, 3);
        position = moved;
    }
    // Tested after the transformation, so an overflow there is caught too.
    if (!isFinite(position)) return {};
    return Kv_1_1::makeSmart<RegistrationTarget>(Kv_1_1::SmartPtr<const Kv_1_1::BaseNode>(object), position);
}

}  // namespace Ux
