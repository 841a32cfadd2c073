// How texts and keywords are made comparable before they are matched: NFKC,
// case folding, and Traditional Chinese folded to Simplified. One function
// serves both sides, so that a keyword found in a text after folding is found
// whatever form either was written in (電影 finds 电影, ４Ｋ finds 4k).
#pragma once

#include <string>
#include <string_view>

namespace chanrelay::index {

// `text` (UTF-8; ill-formed bytes become U+FFFD) after NFKC with case folding,
// each Han character then mapped to its Simplified form as ICU's
// Traditional-Simplified transform maps it alone. The mapping is taken one
// character at a time, without context, so that a keyword folds exactly as
// the same characters fold inside a text.
std::string fold(std::string_view text);

// What of a post's text is searched, folded: the text with the path, query
// and fragment of each URL left out. A share code is random letters and
// digits; left in, every short Latin keyword would find posts through their
// codes ("Dune" in /s/5v4SoLTDunE, "4K" in one code in a hundred). The scheme
// and host stay, so a drive's name ("pan.baidu") still finds its links.
std::string searchable_text(std::string_view text);

} // namespace chanrelay::index
