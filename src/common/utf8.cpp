/*
 * Checks and repairs UTF-8 with ICU's U8_NEXT, which decodes one code point, advances the index
 * past it and yields a negative value for an ill-formed sequence. The control-character check
 * reads the raw bytes instead.
 */
#include "common/utf8.hpp"

#include <unicode/utf8.h>

#include <cstdint>

namespace chanrelay {

namespace {
constexpr std::string_view replacement = "\xEF\xBF\xBD"; // U+FFFD
}

bool is_valid_utf8(std::string_view text) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    // ICU's macros index with int32, so the length is narrowed to that type here.
    const auto length = static_cast<std::int32_t>(text.size());
    for (std::int32_t at = 0; at < length;) {
        UChar32 c;
        U8_NEXT(bytes, at, length, c);
        if (c < 0) return false;
    }
    return true;
}

std::string to_valid_utf8(std::string_view text) {
    // Text that is already valid is copied once, without a second byte-by-byte pass.
    if (is_valid_utf8(text)) return std::string(text);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::string out;
    // A little headroom, since each replacement takes three bytes where the ill-formed part it
    // stands for may take one.
    out.reserve(text.size() + 8);
    for (std::int32_t at = 0; at < length;) {
        const std::int32_t start = at;
        UChar32 c;
        // U8_NEXT steps over one maximal ill-formed subpart at a time.
        U8_NEXT(bytes, at, length, c);
        if (c < 0)
            out += replacement;
        else
            out.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(at - start)));
    }
    return out;
}

bool has_control_character(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // Single-byte controls: every byte below 0x20 except the tab, and DEL.
        if ((c < 0x20 && c != '\t') || c == 0x7F) return true;
        // U+0080 to U+009F: a 0xC2 lead byte and a continuation byte up
        // to 0x9F.
        if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F) return true;
    }
    return false;
}

} // namespace chanrelay
