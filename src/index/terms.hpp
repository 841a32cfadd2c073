// The terms the post index stores for a folded text, and those a keyword is
// looked up by. CJK text has no blanks between words, so a run of CJK
// characters is indexed as each character and each overlapping pair of
// characters; a run of other letters and digits as each character, pair and
// triple, so that a keyword found inside a word is found by whole terms
// (which the index finds by post at once, where a prefix term would have to
// gather every term it begins). The terms only narrow the posts down: whether
// a post holds the keyword is decided by comparing the folded texts
// themselves.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace chanrelay::index {

// A term of a text: the bytes [start, end) of it it spans; `colocated` when
// it stands at the place of the term before (the pair and triple starting at
// a character).
struct TextTerm {
    std::string_view term;
    std::size_t start = 0;
    std::size_t end = 0;
    bool colocated = false;
};

// Each term of `folded` (a folded text), in order.
void for_each_text_term(std::string_view folded, const std::function<void(const TextTerm&)>& emit);

// What a post must have among its terms to hold `folded_part` (a folded
// keyword without blanks): for each run of it, its longest terms (every CJK
// pair; the triples of letters and digits side by side and the one ending the
// run; a shorter run as itself). Empty when the part has no letters, digits
// or CJK characters: then no term narrows it down.
std::vector<std::string> query_terms(std::string_view folded_part);

} // namespace chanrelay::index
