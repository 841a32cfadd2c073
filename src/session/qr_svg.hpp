// QR codes as SVG images, for the sign-in page.
#pragma once

#include <string>
#include <string_view>

namespace chanrelay::session {

// An inline <svg> element with the QR code of `text`: dark modules on a white
// square with the quiet zone, `module_pixels` wide each. Throws when the text
// cannot be encoded.
std::string qr_svg(std::string_view text, int module_pixels = 8);

} // namespace chanrelay::session
