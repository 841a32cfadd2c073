#include "session/qr_drawing.hpp"

#include <qrencode.h>

#include <cerrno>
#include <memory>
#include <system_error>

namespace chanrelay::session {

namespace {

constexpr int quiet_zone = 4;

struct QrCodeFree {
    void operator()(QRcode* code) const { QRcode_free(code); }
};

} // namespace

std::string draw_qr_code(std::string_view text) {
    std::string bytes(text);
    // Byte mode keeps the text exactly as given, whatever characters it has.
    std::unique_ptr<QRcode, QrCodeFree> code(QRcode_encodeString8bit(bytes.c_str(), 0, QR_ECLEVEL_L));
    if (!code) throw std::system_error(errno, std::generic_category(), "cannot encode the QR code");

    const int modules = code->width;
    const int size = modules + 2 * quiet_zone;
    // Outside the code and its quiet zone counts as dark: the terminal's own
    // background, left blank.
    auto light = [&](int x, int y) {
        if (y >= size) return false;
        int row = y - quiet_zone;
        int column = x - quiet_zone;
        if (row < 0 || column < 0 || row >= modules || column >= modules) return true;
        return (code->data[row * modules + column] & 1) == 0;
    };

    std::string drawing;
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
