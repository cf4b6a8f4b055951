#pragma once
// Selections of scan pixels and the visitors that walk their points.
//
//   Ux::SelectionEntry     the base: a scan data interface and a bounding rectangle
//                          {left, top, right, bottom} in (column, row), right and bottom
//                          exclusive, always inside the grid (a rectangle with right < left
//                          or bottom < top is empty)
//     Ux::RectSelection    every pixel of its rectangle
//     Ux::RegionSelection  the pixels of a Ux::Point2dSet inside its rectangle
//     Ux::EllipseSelection the pixels inside an ellipse (centre, full width and height in
//                          pixels, rotation angle in radians), clipped to the grid; it must
//                          be updated (update()) after construction and after each change
//
// lookupPixel answers 0 for a pixel of the selection and -1 for any other. The point count
// and visits take the pixels of the selection that have a point, column after column, each
// column from its first row down. Selections are read-only during visits, so several threads
// may visit one selection at once, each with its own visitor.

#include <cstddef>
#include <vector>

#include "kv/SmartPtr.h"
#include "kv/UxClass.h"
#include "ux/PointSet.h"

namespace Ux {

struct Rect {
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;

    bool isEmpty() const noexcept { return right <= left || bottom <= top; }
    // PtInRect semantics: left and top inclusive, right and bottom exclusive.
    bool contains(int x, int y) const noexcept { return x >= left && x < right && y >= top && y < bottom; }
};

// Visits the points of a selection. With column and row information requested, the
// selection tells the visitor each point's pixel before the visit.
class BaseScanPtVisitor {
public:
    virtual ~BaseScanPtVisitor() = default;
    // The result is the visitor's own; visiting goes on whatever it is.
    virtual int visit(const ScanPt& point) = 0;

    void setColRowInfoRequested(bool requested) noexcept { colRowRequested_ = requested; }
    bool isColRowInfoRequested() const noexcept { return colRowRequested_; }
    void setColRow(int column, int row) noexcept {
        column_ = column;
        row_ = row;
    }
    int getColumn() const noexcept { return column_; }
    int getRow() const noexcept { return row_; }

private:
    bool colRowRequested_ = false;
    int column_ = -1;
    int row_ = -1;
};

struct Point2d {
    int x = 0;  // column
    int y = 0;  // row
    friend bool operator==(const Point2d& a, const Point2d& b) { return a.x == b.x && a.y == b.y; }
    friend bool operator<(const Point2d& a, const Point2d& b) { return a.x != b.x ? a.x < b.x : a.y < b.y; }
};
using Point2dSet = std::vector<Point2d>;

class SelectionEntry : public Kv_1_1::BaseNode {
public:
    ~SelectionEntry() override;

    static const Kv_1_1::UxClass* Class();
    virtual const Kv_1_1::UxClass* getClassType() const { return Class(); }

    Kv_1_1::SmartPtr<ScanDataInterf> getScanDataInterf() const { return interf_; }
    // The point set behind the interface, or null.
    PointSet* getPointSet() const { return interf_ ? interf_->getPointSet() : nullptr; }

    Rect getBoundingRect() const { return rect_; }
    virtual int lookupPixel(int x, int y) const = 0;
    std::size_t getPointCount() const;
    // Visits every point of the selection; returns the number of points visited.
    std::size_t visit(BaseScanPtVisitor& visitor) const;

protected:
    // Throws Ux::InternalErrorException without an interface.
    explicit SelectionEntry(Kv_1_1::SmartPtr<ScanDataInterf> interf);
    // Sets the rectangle, clipped to the grid; an inverted one becomes empty.
    void setBoundingRect(int left, int top, int right, int bottom);

private:
    template <class F>
    void forEachPixel(F&& f) const;

    Kv_1_1::SmartPtr<ScanDataInterf> interf_;
    Rect rect_;
};

class RectSelection : public SelectionEntry {
public:
    RectSelection(Kv_1_1::SmartPtr<ScanDataInterf> interf, int left, int top, int right, int bottom);
    ~RectSelection() override;
    static const Kv_1_1::UxClass* Class();
    const Kv_1_1::UxClass* getClassType() const override { return Class(); }
    int lookupPixel(int x, int y) const override;
};

class RegionSelection : public SelectionEntry {
public:
    RegionSelection(Kv_1_1::SmartPtr<ScanDataInterf> interf, int left, int top, int right, int bottom,
                    Point2dSet pixels = {});
    static const Kv_1_1::UxClass* Class();
    const Kv_1_1::UxClass* getClassType() const override { return Class(); }

    // The pixel set; its owner fills it, then calls validate.
    Point2dSet& getPoint2dSet() { return pixels_; }
    const Point2dSet& getPoint2dSet() const { return pixels_; }
    // Sorts the set, drops repeated pixels and pixels off the grid.
    void validate();
    void setRect(int left, int top, int right, int bottom) { setBoundingRect(left, top, right, bottom); }
    int lookupPixel(int x, int y) const override;

private:
    Point2dSet pixels_;
    bool sorted_ = false;
};

class EllipseSelection : public SelectionEntry {
public:
    EllipseSelection(Kv_1_1::SmartPtr<ScanDataInterf> interf, double centreX, double centreY, double width,
                     double height, double angle);
    static const Kv_1_1::UxClass* Class();
    const Kv_1_1::UxClass* getClassType() const override { return Class(); }

    // Computes the bounding rectangle from the ellipse, clipped to the grid. Throws
    // Ux::InternalErrorException for a non-finite or negative size or centre.
    void update();
    // Throws Ux::InternalErrorException before the first update.
    int lookupPixel(int x, int y) const override;

private:
    double cx_, cy_, width_, height_, angle_;
    bool updated_ = false;
};

}  // namespace Ux
