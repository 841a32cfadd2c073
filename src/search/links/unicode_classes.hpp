// The two character classes of the share-link rules and the UTF-8
// decoding they are applied through.
//
// Decoding never reads past the end it is given. A byte that does not begin a
// well-formed UTF-8 sequence (a stray continuation byte, an overlong form, an
// encoded surrogate, a value above U+10FFFF, a sequence cut short) is consumed
// as one byte and decodes to `invalid_character`, which is neither a word
// character nor whitespace.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace chanrelay::search {

// What an invalid byte decodes to; not a Unicode code point.
inline constexpr char32_t invalid_character = 0xFFFFFFFFu;

struct Utf8Char {
    char32_t code_point; // or invalid_character
    std::size_t length;  // bytes consumed, 1 to 4
};

namespace detail {

// Word characters among ASCII: digits, letters and the underscore.
inline constexpr std::array<bool, 128> ascii_word = [] {
    std::array<bool, 128> table{};
    for (int c = '0'; c <= '9'; ++c)
        table[c] = true;
    for (int c = 'A'; c <= 'Z'; ++c)
        table[c] = true;
    for (int c = 'a'; c <= 'z'; ++c)
        table[c] = true;
    table['_'] = true;
    return table;
}();

// Whitespace among ASCII: U+0009 to U+000D, U+001C to U+001F and U+0020.
inline constexpr bool ascii_whitespace(unsigned char c) noexcept {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20);
}

Utf8Char decode_utf8_multibyte(const unsigned char* p, const unsigned char* end) noexcept;
bool is_word_character_non_ascii(char32_t c) noexcept;

} // namespace detail

// Decodes the character that starts at p; requires p < end.
inline Utf8Char decode_utf8(const char* p, const char* end) noexcept {
    auto b = static_cast<unsigned char>(*p);
    if (b < 0x80) return {b, 1};
    return detail::decode_utf8_multibyte(reinterpret_cast<const unsigned char*>(p),
                                         reinterpret_cast<const unsigned char*>(end));
}

// A letter (general category Lu, Ll, Lt, Lm or Lo), a character with a
// Unicode numeric value, or "_".
inline bool is_word_character(char32_t c) noexcept {
    if (c < 0x80) return detail::ascii_word[c];
    return detail::is_word_character_non_ascii(c);
}

// Exactly U+0009..U+000D, U+001C..U+001F, U+0020, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
inline bool is_whitespace(char32_t c) noexcept {
    if (c < 0x80) return detail::ascii_whitespace(static_cast<unsigned char>(c));
    switch (c) {
    case 0x0085:
    case 0x00A0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return c >= 0x2000 && c <= 0x200A;
    }
}

// The same test by a direct ICU query, without the cached tables; for tests.
bool is_word_character_uncached(char32_t c) noexcept;

} // namespace chanrelay::search
