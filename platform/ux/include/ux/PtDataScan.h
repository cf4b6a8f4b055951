#pragma once
// Ux::PtDataScan: the point grid of a scan as the framework describes it: the number of
// rows (points per column) and of columns.

#include "kv/SmartPtr.h"

namespace Ux {

class PtDataScan : public Kv_1_1::BaseNode {
public:
    // Throws Ux::InternalErrorException for a negative count.
    PtDataScan(int rowCount, int columnCount);

    int getRowCount() const noexcept { return rowCount_; }
    int getColumnCount() const noexcept { return columnCount_; }

private:
    int rowCount_;
    int columnCount_;
};

}  // namespace Ux
