#include "reference/character_classes.hpp"

#include "reference/regex.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdio>
#include <string>

namespace chanrelay::fuzz {

namespace {

// PCRE2 10.42 knows Unicode 14, the service's ICU 72 Unicode 15. The two
// agree on every character that Unicode 14 assigns; the characters that
// Unicode 15 added (CJK extension H, Kawi, Kaktovik numerals, ...) are
// unassigned to PCRE2, so those of them that are word characters to ICU are
// named one by one.
bool icu_word_character(UChar32 c) {
    return c == '_' || (U_GET_GC_MASK(c) & U_GC_L_MASK) != 0 || u_getNumericValue(c) != U_NO_NUMERIC_VALUE;
}

std::string code_point(UChar32 c) {
    char text[16];
    std::snprintf(text, sizeof text, "\\x{%X}", static_cast<unsigned>(c));
    return text;
}

std::string unicode15_word_characters() {
    const Regex unassigned("\\p{Cn}");
    std::string body;
    UChar32 first = -1; // the start of the range being collected
    for (UChar32 c = 0; c <= 0x110000; ++c) {
        bool added = false;
        if (c <= 0x10FFFF && !U_IS_SURROGATE(c) && icu_word_character(c)) {
            char bytes[4];
            std::size_t length = 0;
            U8_APPEND_UNSAFE(bytes, length, c);
            added = unassigned.find(std::string_view(bytes, length), 0, true).has_value();
        }
        if (added && first < 0) first = c;
        if (!added && first >= 0) {
            body += code_point(first);
            if (c - 1 > first) body += "-" + code_point(c - 1);
            first = -1;
        }
    }
    return body;
}

} // namespace

std::string_view word_characters() {
    static const std::string body = "\\p{L}\\p{N}_" + unicode15_word_characters();
    return body;
}

std::string_view whitespace_characters() {
    return "\\x{9}-\\x{D}\\x{1C}-\\x{20}\\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}"
           "\\x{205F}\\x{3000}";
}

} // namespace chanrelay::fuzz
