#include "search/links/unicode_classes.hpp"

#include <unicode/uchar.h>

#include <vector>

namespace chanrelay::search {

bool is_word_character_uncached(char32_t c) noexcept {
    if (c > 0x10FFFF) return false;
    auto u = static_cast<UChar32>(c);
    if (u == '_') return true;
    if ((U_GET_GC_MASK(u) & U_GC_L_MASK) != 0) return true;
    return u_getNumericValue(u) != U_NO_NUMERIC_VALUE;
}

namespace detail {

namespace {

inline bool continuation(unsigned char b) noexcept { return (b & 0xC0) == 0x80; }

// Code points below this are answered from a bitmap built once from ICU
// (the BMP, the SMP with its emoji, and the SIP with CJK extension B).
constexpr char32_t cached_limit = 0x30000;

const std::vector<std::uint64_t>& word_bitmap() {
    static const std::vector<std::uint64_t> bitmap = [] {
        std::vector<std::uint64_t> bits(cached_limit / 64, 0);
        for (char32_t c = 0; c < cached_limit; ++c)
            if (is_word_character_uncached(c)) bits[c / 64] |= std::uint64_t{1} << (c % 64);
        return bits;
    }();
    return bitmap;
}

} // namespace

Utf8Char decode_utf8_multibyte(const unsigned char* p, const unsigned char* end) noexcept {
    const unsigned char b0 = p[0];
    const std::size_t available = static_cast<std::size_t>(end - p);
    constexpr Utf8Char invalid{invalid_character, 1};
    if (b0 < 0xC2) return invalid; // continuation byte or overlong two-byte lead
    if (b0 < 0xE0) {
        if (available < 2 || !continuation(p[1])) return invalid;
        return {(char32_t(b0 & 0x1F) << 6) | char32_t(p[1] & 0x3F), 2};
    }
    if (b0 < 0xF0) {
        if (available < 3) return invalid;
        const unsigned char b1 = p[1];
        // E0 needs A0..BF (no overlong), ED needs 80..9F (no surrogate).
        const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
        const unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
        if (b1 < lo || b1 > hi || !continuation(p[2])) return invalid;
        return {(char32_t(b0 & 0x0F) << 12) | (char32_t(b1 & 0x3F) << 6) | char32_t(p[2] & 0x3F), 3};
    }
    if (b0 < 0xF5) {
        if (available < 4) return invalid;
        const unsigned char b1 = p[1];
        // F0 needs 90..BF (no overlong), F4 needs 80..8F (at most U+10FFFF).
        const unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
        const unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
        if (b1 < lo || b1 > hi || !continuation(p[2]) || !continuation(p[3])) return invalid;
        return {(char32_t(b0 & 0x07) << 18) | (char32_t(b1 & 0x3F) << 12) | (char32_t(p[2] & 0x3F) << 6) |
                    char32_t(p[3] & 0x3F),
                4};
    }
    return invalid;
}

bool is_word_character_non_ascii(char32_t c) noexcept {
    if (c < cached_limit) {
        static const std::uint64_t* const bits = word_bitmap().data();
        return (bits[c / 64] >> (c % 64)) & 1u;
    }
    return is_word_character_uncached(c);
}

} // namespace detail

} // namespace chanrelay::search
