/*
 * Turns text into a QR code drawn with half-block characters. encode_qr gives the module matrix.
 * Each output line packs two module rows, and each glyph is chosen by whether its upper and lower
 * cells are light.
 */
#include "session/qr_drawing.hpp"

#include "session/qr_matrix.hpp"

namespace chanrelay::session {

std::string draw_qr_code(std::string_view text) {
    const QrMatrix code = encode_qr(text);
    const int modules = code.width;
    const int size = modules + 2 * qr_quiet_zone;
    // Outside the code and its quiet zone counts as dark: the terminal's own
    // background, left blank.
    auto light = [&](int x, int y) {
        // Rows at y == size exist only as the lower half of the last line when size is odd; they
        // read dark, so only the upper cell shows.
        if (y >= size) return false;
        int row = y - qr_quiet_zone;
        int column = x - qr_quiet_zone;
        if (row < 0 || column < 0 || row >= modules || column >= modules) return true;
        return !code.is_dark(row, column);
    };

    std::string drawing;
    // With size 29 (modules 21 plus 8), lines cover rows 0-1, 2-3 … 28-29, giving 15 lines.
    for (int y = 0; y < size; y += 2) {
        for (int x = 0; x < size; ++x) {
            bool top = light(x, y);
            bool bottom = light(x, y + 1);
            drawing += top && bottom ? "█" : top ? "▀" : bottom ? "▄" : " ";
        }
        drawing += '\n';
    }
    return drawing;
}

} // namespace chanrelay::session
