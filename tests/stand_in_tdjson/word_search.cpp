/*
 * Decides whether a text matches a search query word by word: every word of the query must be a
 * prefix of some word of the text. any_word splits a string into runs of code points of the same
 * class, decoding with next_code_point and classifying with class_of; blank runs separate words,
 * while letter and CJK runs are words, so a change between Latin and CJK script also starts a new
 * word. Comparison is byte-wise and case-sensitive.
 */
#include "word_search.hpp"

#include <cstdint>

namespace fake_tdjson {

namespace {

enum class CharClass { blank, cjk, letter };

// One UTF-8 code point from text[at]; a byte that starts none stands for itself.
char32_t next_code_point(std::string_view text, std::size_t& at) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned char b = byte(at);
    // The lead byte fixes the length; a stray continuation byte or a byte from 0xF8 up counts as a
    // one-byte code point. For example, "é" is 0xC3 0xA9: length 2, and cp = (0x03 << 6) | 0x29 =
    // 0xE9.
    std::size_t length = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
    // A sequence cut off by the end of the text decodes as its lead byte alone, so reads never
    // pass the end.
    if (at + length > text.size()) length = 1;
    char32_t cp = length == 1 ? b : length == 2 ? (b & 0x1F) : length == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < length; ++k)
        cp = (cp << 6) | (byte(at + k) & 0x3F);
    at += length;
    return cp;
}

CharClass class_of(char32_t cp) {
    // In ASCII only digits and letters are word characters; spaces, punctuation and '_' separate
    // words.
    if (cp < 0x80) {
        bool alnum = (cp >= '0' && cp <= '9') || (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
        return alnum ? CharClass::letter : CharClass::blank;
    }
    // Latin-1 punctuation and signs, general punctuation, CJK symbols and
    // punctuation, full-width punctuation, symbols and emoji.
    if ((cp >= 0x80 && cp <= 0xBF) || cp == 0xD7 || cp == 0xF7 || (cp >= 0x2000 && cp <= 0x2BFF) ||
        (cp >= 0x3000 && cp <= 0x303F) || (cp >= 0xFE30 && cp <= 0xFE4F) || (cp >= 0xFF01 && cp <= 0xFF0F) ||
        (cp >= 0xFF1A && cp <= 0xFF20) || (cp >= 0xFF3B && cp <= 0xFF40) || (cp >= 0xFF5B && cp <= 0xFF65) ||
        cp == 0xFEFF || (cp >= 0x1F000 && cp <= 0x1FAFF))
        return CharClass::blank;
    if ((cp >= 0x2E80 && cp <= 0x2FFF) || (cp >= 0x3040 && cp <= 0x31FF) || (cp >= 0x3400 && cp <= 0x4DBF) ||
        (cp >= 0x4E00 && cp <= 0x9FFF) || (cp >= 0xAC00 && cp <= 0xD7AF) || (cp >= 0xF900 && cp <= 0xFAFF) ||
        (cp >= 0x20000 && cp <= 0x3FFFF))
        return CharClass::cjk;
    return CharClass::letter;
}

// Calls `word` with each word of `text`, until it returns true; whether one did.
template <typename Visit> bool any_word(std::string_view text, Visit word) {
    std::size_t at = 0;
    std::size_t start = 0;
    CharClass current = CharClass::blank;
    // One extra pass at at == size yields a blank class, which flushes the last word; ++at then
    // ends the loop.
    while (at <= text.size()) {
        std::size_t here = at;
        CharClass next = CharClass::blank;
        if (at < text.size())
            next = class_of(next_code_point(text, at));
        else
            ++at;
        if (next != current) {
            // Only letter and CJK runs reach the visitor, as byte ranges of the original text; a
            // true return stops the scan at once.
            if (current != CharClass::blank && word(text.substr(start, here - start))) return true;
            start = here;
            current = next;
        }
    }
    return false;
}

} // namespace

bool words_match(std::string_view text, std::string_view query) {
    bool all = true;
    bool any = false;
    any_word(query, [&](std::string_view wanted) {
        any = true;
        // For query "wor he" and text "hello world", "wor" is a prefix of "world" and "he" of
        // "hello", so the result is true.
        all = any_word(text, [&](std::string_view word) { return word.substr(0, wanted.size()) == wanted; });
        // Returning true after a miss stops the outer scan with all left false.
        return !all;
    });
    // A query with no words, such as "" or "!?", matches every text.
    return all || !any;
}

} // namespace fake_tdjson
