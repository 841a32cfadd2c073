// QR codes drawn with text characters, for a phone to scan off the terminal.
#pragma once

#include <string>
#include <string_view>

namespace chanrelay::session {

// The QR code of `text` (its bytes exactly; a URL holds no NUL) as lines of
// half-block characters, each line two rows of modules, with a quiet zone of
// four modules around it. Light modules are drawn and dark ones left blank,
// which gives a dark-on-light code on the usual light-on-dark terminal.
// Throws when the text cannot be encoded (empty, or too long for a QR code).
std::string draw_qr_code(std::string_view text);

} // namespace chanrelay::session
