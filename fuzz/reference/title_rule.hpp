// The title rule written as PCRE2 patterns, for the differential fuzz target
// of the service's title function.
#pragma once

#include "reference/regex.hpp"

#include <optional>
#include <string_view>

namespace chanrelay::fuzz {

// Where the title stands in `text`; nothing when the title is " ".
std::optional<Span> reference_title(std::string_view text);

} // namespace chanrelay::fuzz
