#pragma once
// Colours and boxes of scan points in the host framework.
//
//   Ux::BoundingBoxTemplate<T>   an axis-aligned box {minimum, maximum}; the empty box has
//                                KvBoundingBoxTraits<T>::maxVector as minimum and its negation
//                                as maximum, so extending it by a point gives that point
//   Ux::FindBoundingBoxVisitor   a point visitor that grows a single-precision box
//   Ux::ScanColorResolver        the colour of a point: its own colour, else a grey from its
//                                raw reflectance
//   Ux::CompactScanPt            a point of a voxel: the voxel's box, the position and a
//                                colour that a colour balancer may change
//   Ux::CompactScanPtVisitor     visits compact points to change their colour
//
// The grey of an uncoloured point: raw reflectance r in 0..2047 maps to
// round(r * 255 / 2047), raw values above 2047 to 255. The map is monotone (non-decreasing),
// so every grey level has a well-defined range of raw values.

#include <algorithm>
#include <cstdint>

#include "kv/BoundingBoxTraits.h"
#include "kv/GeneralVisitor.h"
#include "kv/SmartPtr.h"
#include "kv/Vec.h"
#include "ux/PtDataScan.h"
#include "ux/Selection.h"

namespace Ux {

template <class T>
struct BoundingBoxTemplate {
    Kv_1_1::Vec3d<T> minimum = Kv_1_1::KvBoundingBoxTraits<T>::maxVector;
    Kv_1_1::Vec3d<T> maximum =
        Kv_1_1::Vec3d<T>(-Kv_1_1::KvBoundingBoxTraits<T>::maxVector.x, -Kv_1_1::KvBoundingBoxTraits<T>::maxVector.y,
                         -Kv_1_1::KvBoundingBoxTraits<T>::maxVector.z);

    BoundingBoxTemplate() = default;
    BoundingBoxTemplate(const Kv_1_1::Vec3d<T>& lo, const Kv_1_1::Vec3d<T>& hi) : minimum(lo), maximum(hi) {}

    bool isEmpty() const { return minimum.x > maximum.x || minimum.y > maximum.y || minimum.z > maximum.z; }
    void extend(const Kv_1_1::Vec3d<T>& p) {
        for (std::size_t i = 0; i < 3; ++i) {
            minimum[i] = std::min(minimum[i], p[i]);
            maximum[i] = std::max(maximum[i], p[i]);
        }
    }
    void unite(const BoundingBoxTemplate& other) {
        if (other.isEmpty()) return;
        extend(other.minimum);
        extend(other.maximum);
    }
    bool contains(const Kv_1_1::Vec3d<T>& p) const {
        for (std::size_t i = 0; i < 3; ++i)
            if (p[i] < minimum[i] || p[i] > maximum[i]) return false;
        return true;
    }
};

class FindBoundingBoxVisitor : public BaseScanPtVisitor {
public:
    FindBoundingBoxVisitor() = default;
    // Extends the box by the point's position (skipped when it is the no-point zero); 0.
    int visit(const ScanPt& point) override;
    const BoundingBoxTemplate<float>& getBox() const noexcept { return box_; }
    Kv_1_1::Vec3d<float> getMin() const noexcept { return box_.minimum; }
    Kv_1_1::Vec3d<float> getMax() const noexcept { return box_.maximum; }

private:
    BoundingBoxTemplate<float> box_;
};

class ScanColorResolver : public Kv_1_1::BaseNode {
public:
    static constexpr int MAX_RAW = 2047;

    explicit ScanColorResolver(Kv_1_1::SmartPtr<PtDataScan> pointData = {}) : pointData_(std::move(pointData)) {}

    static std::uint8_t greyOf(std::uint16_t raw) {
        if (raw >= MAX_RAW) return 255;
        return static_cast<std::uint8_t>((raw * 255 + MAX_RAW / 2) / MAX_RAW);
    }
    // The point's own colour when it has one, else its grey; alpha 255. Thread-safe.
    Kv_1_1::Color4d<unsigned char> resolveColor(const ScanPt& point) const {
        if (point.colorValid) return {point.red, point.green, point.blue, 255};
        const std::uint8_t g = greyOf(point.reflectance);
        return {g, g, g, 255};
    }

private:
    Kv_1_1::SmartPtr<PtDataScan> pointData_;
};

class CompactScanPt {
public:
    CompactScanPt(const BoundingBoxTemplate<double>& box, const Kv_1_1::Vec3d<double>& position,
                  const Kv_1_1::Color4d<unsigned char>& colour)
        : box_(box), position_(position), colour_(colour) {}

    const BoundingBoxTemplate<double>& getBox() const noexcept { return box_; }
    const Kv_1_1::Vec3d<double>& getPosition() const noexcept { return position_; }
    const Kv_1_1::Color4d<unsigned char>& getColor4dub() const noexcept { return colour_; }
    void setColor4dub(const Kv_1_1::Color4d<unsigned char>& c) noexcept { colour_ = c; }

private:
    BoundingBoxTemplate<double> box_;
    Kv_1_1::Vec3d<double> position_;
    Kv_1_1::Color4d<unsigned char> colour_;
};

class CompactScanPtVisitor : public Kv_1_1::GeneralVisitor<CompactScanPt&> {};

}  // namespace Ux
