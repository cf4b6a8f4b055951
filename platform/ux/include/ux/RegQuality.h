#pragma once
// Ux::RegQuality: the outcome of one registration: the transform from the reference set into
// the target set (column-major, translation in the last column) and the root mean square of
// the distances between the corresponding targets after it.

#include "kv/SmartPtr.h"
#include "kv/Vec.h"

namespace Ux {

class RegQuality : public Kv_1_1::BaseNode {
public:
    RegQuality(const Kv_1_1::Mat4d<double>& trafo, double rmsDeviation) : trafo_(trafo), rmsDeviation_(rmsDeviation) {}

    const Kv_1_1::Mat4d<double>& getTrafo() const noexcept { return trafo_; }
    double getRmsDeviation() const noexcept { return rmsDeviation_; }

private:
    Kv_1_1::Mat4d<double> trafo_;
    double rmsDeviation_;
};

}  // namespace Ux
