/*
 * Replaces each pixel that hit a surface by a darker value times a scan and column dependent gain,
 * and returns the values from before the gain.
 */
#include "sim/ReflectanceDistortion.h"

#include <algorithm>
#include <cmath>

namespace sim {

double reflectanceGain(const SimulatedScan& scan, int column) {
    static const double perScan[3] = {1.0, 1.12, 0.9};
    const double half = column >= scan.geometry().profiles() ? 0.8 : 1.0;
    // Scan index 4 picks 1.12, and a column in the second half then gives 0.8 * 1.12 = 0.896.
    return half * perScan[scan.index() % 3];
}

std::vector<std::uint16_t> distortReflectances(SimulatedScan& scan) {
    const int rows = scan.geometry().rows();
    const int columns = scan.geometry().columns();
    std::vector<std::uint16_t> albedo(static_cast<std::size_t>(rows) * static_cast<std::size_t>(columns), 0);
    const ScanAccessHandle access = scan.acquireWriteAccess();
    for (int c = 0; c < columns; ++c) {
        const double gain = reflectanceGain(scan, c);
        for (int r = 0; r < rows; ++r) {
            if (scan.surfaceAt(r, c) < 0) continue;
            // The scene's raw values reach 2600; scaled by 0.7 every distorted value fits 0..2047.
            const auto a = static_cast<std::uint16_t>(std::lround(0.7 * scan.reflectance(r, c)));
            // The result is stored column by column, so with 100 rows pixel (3, 2) is at 203.
            // Pixels without a surface keep 0.
            albedo[static_cast<std::size_t>(c) * static_cast<std::size_t>(rows) + static_cast<std::size_t>(r)] = a;
            scan.setReflectance(r, c, static_cast<std::uint16_t>(std::clamp(std::lround(a * gain), 0L, 2047L)));
        }
    }
    return albedo;
}

}  // namespace sim
