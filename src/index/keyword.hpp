// A keyword as every engine matches it: its parts between blanks, folded,
// and the exact check of a candidate post against them. The engines' terms
// only propose candidates; this check decides, so every engine finds exactly
// the posts whose searchable text holds every part.
#pragma once

#include <string>
#include <vector>

namespace chanrelay::index {

// The keyword's parts between blanks, folded.
std::vector<std::string> keyword_parts(const std::string& keyword);

// Whether the searchable text of the post `text` holds every one of `parts`.
bool holds_all(const std::string& text, const std::vector<std::string>& parts);

} // namespace chanrelay::index
