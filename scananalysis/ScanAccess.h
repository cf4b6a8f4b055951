#pragma once
// Checked access to a scan's point data: every caller needs the row and column counts.

#include "ambula/foundation/InternalError.h"
#include "data/IMobileScanData.h"

namespace Ux::Ambula {

// The point data of the scan; Ux::InternalErrorException naming the scan when it has none.
inline Kv_1_1::SmartPtr<Ux::PtDataScan> requirePointData(const IMobileScanData& scan, const Kv_1_1::String& function,
                                                         const char* file, unsigned line) {
    Kv_1_1::SmartPtr<Ux::PtDataScan> data = scan.getPointData();
    if (!data) {
        Kv_1_1::String message(L"The scan has no point data: ");
        message << scan.getName();
        throwInternalError(message, function, file, line);
    }
    return data;
}

}  // namespace Ux::Ambula
