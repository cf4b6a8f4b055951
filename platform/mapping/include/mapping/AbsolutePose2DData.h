#pragma once
// mapping::AbsolutePose2DData: a known pose of the platform at a time (from a 2D
// trajectory), with two vector triples that go with it (zero where the sender has none).

#include <array>

#include "mapping/Rigid3.h"
#include "mapping/Time.h"
#include "mapping/Vector3.h"

namespace mapping {

class AbsolutePose2DData {
public:
    using Vectors = std::array<Vector3<double>, 3>;

    AbsolutePose2DData(const Time& time, const Rigid3<double>& pose, const Vectors& firstVectors,
                       const Vectors& secondVectors)
        : time_(time), pose_(pose), firstVectors_(firstVectors), secondVectors_(secondVectors) {}

    const Time& getTimeStamp() const noexcept { return time_; }
    const Rigid3<double>& getPose() const noexcept { return pose_; }
    const Vectors& getFirstVectors() const noexcept { return firstVectors_; }
    const Vectors& getSecondVectors() const noexcept { return secondVectors_; }

private:
    Time time_;
    Rigid3<double> pose_;
    Vectors firstVectors_;
    Vectors secondVectors_;
};

}  // namespace mapping
