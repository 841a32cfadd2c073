#include "search/links/title.hpp"

#include "search/links/unicode_classes.hpp"

namespace chanrelay::search {

namespace {

constexpr std::string_view name_marker = "名称：";
constexpr std::string_view description_marker = "描述：";

// The length of the whitespace character that ends right before `pos` and
// starts at or after `floor`; 0 when there is none. Every whitespace encoding
// begins with a byte that is never a continuation byte and is well formed,
// so a match here is exactly a character that forward decoding also yields,
// and the endings of the 1-, 2- and 3-byte forms cannot be confused.
std::size_t whitespace_before(std::string_view s, std::size_t pos, std::size_t floor) noexcept {
    const auto at = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    if (pos >= floor + 1 && detail::ascii_whitespace(at(pos - 1))) return 1;
    if (pos >= floor + 2 && at(pos - 2) == 0xC2 && (at(pos - 1) == 0x85 || at(pos - 1) == 0xA0)) return 2;
    if (pos >= floor + 3) {
        const unsigned char b0 = at(pos - 3), b1 = at(pos - 2), b2 = at(pos - 1);
        if (b0 == 0xE1 && b1 == 0x9A && b2 == 0x80) return 3;                 // U+1680
        if (b0 == 0xE2 && b1 == 0x80 && b2 >= 0x80 && b2 <= 0x8A) return 3;   // U+2000..U+200A
        if (b0 == 0xE2 && b1 == 0x80 && (b2 == 0xA8 || b2 == 0xA9)) return 3; // U+2028, U+2029
        if (b0 == 0xE2 && b1 == 0x80 && b2 == 0xAF) return 3;                 // U+202F
        if (b0 == 0xE2 && b1 == 0x81 && b2 == 0x9F) return 3;                 // U+205F
        if (b0 == 0xE3 && b1 == 0x80 && b2 == 0x80) return 3;                 // U+3000
    }
    return 0;
}

} // namespace

std::string extract_movie_description(std::string_view input_string) {
    const std::string_view s = input_string;
    const std::size_t name = s.find(name_marker);
    if (name == std::string_view::npos) return " ";
    const std::size_t start = name + name_marker.size();

    // The first description marker with whitespace (after the name marker)
    // directly before it.
    std::size_t from = start;
    std::size_t stop = std::string_view::npos; // where the whitespace before it begins
    for (;;) {
        const std::size_t d = s.find(description_marker, from);
        if (d == std::string_view::npos) return " ";
        std::size_t w = d;
        while (std::size_t n = whitespace_before(s, w, start))
            w -= n;
        if (w != d) {
            stop = w;
            break;
        }
        from = d + description_marker.size();
    }

    // The title ends before the whitespace stretch, so only its front can
    // still hold whitespace.
    const char* p = s.data() + start;
    const char* const end = s.data() + stop;
    while (p < end) {
        const Utf8Char ch = decode_utf8(p, end);
        if (!is_whitespace(ch.code_point)) break;
        p += ch.length;
    }
    return std::string(p, end);
}

} // namespace chanrelay::search
