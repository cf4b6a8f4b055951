/*
 * Records the row and column counts of a point grid, throwing InternalErrorException if either is
 * negative; zero is accepted.
 */
#include "ux/PtDataScan.h"

#include "ux/Exceptions.h"

namespace Ux {

PtDataScan::PtDataScan(int rowCount, int columnCount) : rowCount_(rowCount), columnCount_(columnCount) {
    if (rowCount < 0 || columnCount < 0) {
        throw InternalErrorException(L"A point grid cannot have a negative row or column count.",
                                     L"Ux::PtDataScan::PtDataScan", L"PtDataScan", __LINE__);
    }
}

}  // namespace Ux
