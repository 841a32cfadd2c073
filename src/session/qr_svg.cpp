/*
 * Renders the QR code of text as an inline SVG. A white square covers the code and its quiet zone,
 * and one black path draws every dark module. The viewBox counts one unit per module, and width
 * and height scale it to module_pixels per module.
 */
#include "session/qr_svg.hpp"

#include "session/qr_matrix.hpp"

#include <fmt/format.h>

namespace chanrelay::session {

std::string qr_svg(std::string_view text, int module_pixels) {
    const QrMatrix code = encode_qr(text);
    const int size = code.width + 2 * qr_quiet_zone;
    // One path; each run of dark modules in a row is one rectangle of it.
    std::string path;
    for (int row = 0; row < code.width; ++row) {
        for (int column = 0; column < code.width;) {
            if (!code.is_dark(row, column)) {
                ++column;
                continue;
            }
            int run = 1;
            while (column + run < code.width && code.is_dark(row, column + run))
                ++run;
            // Each run becomes a one-module-high rectangle shifted by the quiet zone: a run of 3
            // dark modules at row 0, column 2 gives M6 4h3v1h-3z.
            path += fmt::format("M{} {}h{}v1h-{}z", column + qr_quiet_zone, row + qr_quiet_zone, run, run);
            column += run;
        }
    }
    return fmt::format(
        R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 {0} {0}" width="{1}" height="{1}" )"
        R"(shape-rendering="crispEdges" role="img" aria-label="QR code">)"
        R"(<rect width="{0}" height="{0}" fill="#fff"/><path fill="#000" d="{2}"/></svg>)",
        size, size * module_pixels, path);
}

} // namespace chanrelay::session
