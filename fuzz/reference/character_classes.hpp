// The character classes of the share-link and title rules, as the bodies of
// PCRE2 character classes (what stands between "[" and "]").
#pragma once

#include <string_view>

namespace chanrelay::fuzz {

// Letters (L*), characters with a numeric value (N*: Nd, Nl, No) and "_".
std::string_view word_characters();

// Exactly the 29 whitespace characters.
std::string_view whitespace_characters();

} // namespace chanrelay::fuzz
