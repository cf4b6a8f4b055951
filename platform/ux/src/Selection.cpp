/*
 * Selects pixels of a scan grid by rectangle, by pixel list or by rotated ellipse, and walks the
 * scan points behind them. The shared walk in forEachPixel covers the bounding rectangle, asks
 * lookupPixel whether a pixel belongs and then reads its point; counting and visiting both rest on
 * it. An ellipse must be brought up to date with update() before it is walked, while a pixel list
 * works unsorted but is searched faster after validate().
 */
#include "ux/Selection.h"

#include <algorithm>
#include <cmath>

#include "ux/Exceptions.h"

namespace Ux {

SelectionEntry::SelectionEntry(Kv_1_1::SmartPtr<ScanDataInterf> interf) : interf_(std::move(interf)) {
    // The other methods dereference interf_ without a test, so a null one is refused here.
    if (!interf_) {
        throw InternalErrorException(L"A selection needs a scan data interface.", L"Ux::SelectionEntry::SelectionEntry",
                                     L"Selection", __LINE__);
    }
}

SelectionEntry::~SelectionEntry() = default;

const Kv_1_1::UxClass* SelectionEntry::Class() {
    static const Kv_1_1::UxClass record(L"Ux::SelectionEntry", nullptr);
    return &record;
}

// The rectangle is half open and stays inside the grid. Right and bottom are clamped against the
// already clamped left and top, so reversed input becomes empty: with 100 columns, left 30 and
// right 10 give 30 and 30.
void SelectionEntry::setBoundingRect(int left, int top, int right, int bottom) {
    const int columns = interf_->getColumnCount();
    const int rows = interf_->getRowCount();
    Rect r;
    r.left = std::clamp(left, 0, columns);
    r.top = std::clamp(top, 0, rows);
    r.right = std::clamp(right, r.left, columns);
    r.bottom = std::clamp(bottom, r.top, rows);
    rect_ = r;
}

template <class F>
void SelectionEntry::forEachPixel(F&& f) const {
    const PointSet* points = getPointSet();
    // Without a point set the walk does nothing, so counts are 0.
    if (points == nullptr) return;
    // One ScanPt is reused for the whole walk, so a callback that needs a point later must copy
    // it.
    ScanPt point;
    for (int x = rect_.left; x < rect_.right; ++x) {
        for (int y = rect_.top; y < rect_.bottom; ++y) {
            // A negative result means outside the selection. This test precedes readPoint, so
            // unselected pixels are not read.
            if (lookupPixel(x, y) < 0) continue;
            // readPoint takes the row first, unlike lookupPixel and the callback, which take the
            // column first.
            if (!points->readPoint(y, x, point)) continue;
            f(x, y, point);
        }
    }
}

// Nothing is cached: a call costs a full walk that reads the selected points.
std::size_t SelectionEntry::getPointCount() const {
    std::size_t n = 0;
    forEachPixel([&n](int, int, const ScanPt&) { ++n; });
    return n;
}

std::size_t SelectionEntry::visit(BaseScanPtVisitor& visitor) const {
    std::size_t n = 0;
    // The request is read once before the walk, so a visitor must make it before visit() starts.
    const bool withPixel = visitor.isColRowInfoRequested();
    forEachPixel([&](int x, int y, const ScanPt& point) {
        // Column and row are set before the visit, so that the visitor can query them while
        // handling this point.
        if (withPixel) visitor.setColRow(x, y);
        // The visitor's return value is ignored and cannot stop the walk.
        visitor.visit(point);
        ++n;
    });
    return n;
}

// ---------------------------------------------------------------- RectSelection

RectSelection::RectSelection(Kv_1_1::SmartPtr<ScanDataInterf> interf, int left, int top, int right, int bottom)
    : SelectionEntry(std::move(interf)) {
    setBoundingRect(left, top, right, bottom);
}

RectSelection::~RectSelection() = default;

const Kv_1_1::UxClass* RectSelection::Class() {
    static const Kv_1_1::UxClass record(L"Ux::RectSelection", SelectionEntry::Class());
    return &record;
}

int RectSelection::lookupPixel(int x, int y) const { return getBoundingRect().contains(x, y) ? 0 : -1; }

// ---------------------------------------------------------------- RegionSelection

RegionSelection::RegionSelection(Kv_1_1::SmartPtr<ScanDataInterf> interf, int left, int top, int right, int bottom,
                                 Point2dSet pixels)
    : SelectionEntry(std::move(interf)), pixels_(std::move(pixels)) {
    setBoundingRect(left, top, right, bottom);
}

const Kv_1_1::UxClass* RegionSelection::Class() {
    static const Kv_1_1::UxClass record(L"Ux::RegionSelection", SelectionEntry::Class());
    return &record;
}

// Removes pixels outside the grid, then sorts and drops duplicates. std::unique compares
// neighbours alone, so the sort has to come first.
void RegionSelection::validate() {
    const Kv_1_1::SmartPtr<ScanDataInterf> interf = getScanDataInterf();
    const int columns = interf->getColumnCount();
    const int rows = interf->getRowCount();
    pixels_.erase(std::remove_if(pixels_.begin(), pixels_.end(),
                                 [&](const Point2d& p) { return p.x < 0 || p.x >= columns || p.y < 0 || p.y >= rows; }),
                  pixels_.end());
    std::sort(pixels_.begin(), pixels_.end());
    pixels_.erase(std::unique(pixels_.begin(), pixels_.end()), pixels_.end());
    // Switches lookupPixel to binary search, which is correct only while the pixels stay in this
    // order.
    sorted_ = true;
}

int RegionSelection::lookupPixel(int x, int y) const {
    // A listed pixel outside the bounding rectangle is not selected, so the list and the rectangle
    // have to agree.
    if (!getBoundingRect().contains(x, y)) return -1;
    const Point2d p{x, y};
    const bool found = sorted_ ? std::binary_search(pixels_.begin(), pixels_.end(), p)
                               : std::find(pixels_.begin(), pixels_.end(), p) != pixels_.end();
    return found ? 0 : -1;
}

// ---------------------------------------------------------------- EllipseSelection

EllipseSelection::EllipseSelection(Kv_1_1::SmartPtr<ScanDataInterf> interf, double centreX, double centreY,
                                   double width, double height, double angle)
    : SelectionEntry(std::move(interf)), cx_(centreX), cy_(centreY), width_(width), height_(height), angle_(angle) {}

const Kv_1_1::UxClass* EllipseSelection::Class() {
    static const Kv_1_1::UxClass record(L"Ux::EllipseSelection", SelectionEntry::Class());
    return &record;
}

// Derives the bounding rectangle from centre, sizes and angle, and permits lookups. The angle is
// in radians, as std::cos and std::sin expect.
void EllipseSelection::update() {
    if (!std::isfinite(cx_) || !std::isfinite(cy_) || !std::isfinite(width_) || !std::isfinite(height_) ||
        !std::isfinite(angle_) || width_ < 0.0 || height_ < 0.0) {
        throw InternalErrorException(L"An ellipse selection needs a finite centre and finite, non-negative sizes.",
                                     L"Ux::EllipseSelection::update", L"Selection", __LINE__);
    }
    const Kv_1_1::SmartPtr<ScanDataInterf> interf = getScanDataInterf();
    // Half extents of the rotated ellipse's box.
    const double a = width_ / 2.0, b = height_ / 2.0;
    const double c = std::cos(angle_), s = std::sin(angle_);
    // For width 4, height 2 and angle 0, a = 2 and b = 1 give hx = 2 and hy = 1. Around centre
    // (10, 10) the columns run from 8 up to but not including 13, the rows from 9 up to but not
    // including 12.
    const double hx = std::sqrt(a * a * c * c + b * b * s * s);
    const double hy = std::sqrt(a * a * s * s + b * b * c * c);
    // Clip in double first, so that huge ellipses do not overflow int.
    const double columns = interf->getColumnCount();
    const double rows = interf->getRowCount();
    const auto clip = [](double v, double hi) { return static_cast<int>(std::clamp(v, 0.0, hi)); };
    setBoundingRect(clip(std::floor(cx_ - hx), columns), clip(std::floor(cy_ - hy), rows),
                    clip(std::floor(cx_ + hx) + 1.0, columns), clip(std::floor(cy_ + hy) + 1.0, rows));
    updated_ = true;
}

int EllipseSelection::lookupPixel(int x, int y) const {
    // Before update() the rectangle does not describe the ellipse, so a lookup throws instead of
    // answering from it.
    if (!updated_) {
        throw InternalErrorException(L"The ellipse selection was not updated.", L"Ux::EllipseSelection::lookupPixel",
                                     L"Selection", __LINE__);
    }
    if (!getBoundingRect().contains(x, y)) return -1;
    const double a = width_ / 2.0, b = height_ / 2.0;
    if (a <= 0.0 || b <= 0.0) return (std::lround(cx_) == x && std::lround(cy_) == y) ? 0 : -1;
    const double dx = x - cx_, dy = y - cy_;
    const double c = std::cos(angle_), s = std::sin(angle_);
    // Turns the offset back by the angle and scales it by the half axes, so the ellipse becomes
    // the unit circle. With half axes 2 and 1 and angle 0, offset (2, 0) gives 1 and is inside,
    // while (2, 1) gives 2 and is outside.
    const double u = (dx * c + dy * s) / a;
    const double v = (-dx * s + dy * c) / b;
    return u * u + v * v <= 1.0 ? 0 : -1;
}

}  // namespace Ux
