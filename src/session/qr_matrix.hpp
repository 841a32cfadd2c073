// The modules of a QR code as libqrencode gives them, for every drawing of a
// code (the console's and the sign-in page's), so that all carry the same one.
#pragma once

#include <string_view>
#include <vector>

namespace chanrelay::session {

struct QrMatrix {
    int width = 0;          // modules per side, the quiet zone not included
    std::vector<bool> dark; // row by row

    bool is_dark(int row, int column) const { return dark[static_cast<std::size_t>(row * width + column)]; }
};

// Modules a reader wants around the code, light, on every side.
inline constexpr int qr_quiet_zone = 4;

// The QR code of `text` (its bytes exactly, in byte mode). Throws when the
// text cannot be encoded (empty, or too long for a QR code).
QrMatrix encode_qr(std::string_view text);

} // namespace chanrelay::session
