// The terms the post index stores for a folded text, and those a keyword is
// looked up by. CJK text has no blanks between words, so a run of CJK
// characters is indexed as each character and each overlapping pair of
// characters; other letters and digits as words and every suffix of each
// word, so that a keyword found inside a word (its prefix) is a prefix of a
// stored term. The terms only narrow the posts down: whether a post holds the
// keyword is decided by comparing the folded texts themselves.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace chanrelay::index {

// A term of a text: bytes [start, end) of it, or for a pair or a suffix the
// bytes it spans; `colocated` when it stands at the place of the term before
// (the pair starting at a character, a word's suffixes).
struct TextTerm {
    std::string_view term;
    std::size_t start = 0;
    std::size_t end = 0;
    bool colocated = false;
};

// Each term of `folded` (a folded text), in order. Stored terms are at most
// max_term_chars characters long: a longer suffix is cut, and so is a longer
// keyword word, which is looked up as a prefix.
inline constexpr int max_term_chars = 32;
void for_each_text_term(std::string_view folded, const std::function<void(const TextTerm&)>& emit);

// What a post must have among its terms to hold `folded_part` (a folded
// keyword without blanks): each CJK pair of it, or its one character when the
// run is one character long; each word as a prefix. Empty when the part has
// no letters, digits or CJK characters: then no term narrows it down.
struct QueryTerm {
    std::string text;
    bool prefix = false;
};
std::vector<QueryTerm> query_terms(std::string_view folded_part);

} // namespace chanrelay::index
