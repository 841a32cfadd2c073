/*
 * Encodes text through libqrencode in byte mode at error level L, and copies the modules into a
 * plain QrMatrix of booleans so that callers need nothing from the library. QrCodeFree frees the
 * QRcode on every return.
 */
#include "session/qr_matrix.hpp"

#include <qrencode.h>

#include <cerrno>
#include <memory>
#include <string>
#include <system_error>

namespace chanrelay::session {

namespace {

struct QrCodeFree {
    void operator()(QRcode* code) const { QRcode_free(code); }
};

} // namespace

QrMatrix encode_qr(std::string_view text) {
    std::string bytes(text);
    // Byte mode keeps the text exactly as given, whatever characters it has.
    std::unique_ptr<QRcode, QrCodeFree> code(QRcode_encodeString8bit(bytes.c_str(), 0, QR_ECLEVEL_L));
    if (!code) throw std::system_error(errno, std::generic_category(), "cannot encode the QR code");
    QrMatrix matrix;
    matrix.width = code->width;
    matrix.dark.reserve(static_cast<std::size_t>(code->width * code->width));
    for (int i = 0; i < code->width * code->width; ++i)
        matrix.dark.push_back((code->data[i] & 1) != 0);
    return matrix;
}

} // namespace chanrelay::session
