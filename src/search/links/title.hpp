// The title rule: what a message text gives between the name
// marker "名称：" and the first description marker "描述：" that has
// whitespace directly before it.
#pragma once

#include <string>
#include <string_view>

namespace chanrelay::search {

// The title of a message text: trimmed of whitespace at both ends, possibly
// empty; " " when the text has no name marker or no counting description
// marker after it.
std::string extract_movie_description(std::string_view input_string);

} // namespace chanrelay::search
