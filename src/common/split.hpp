// Splitting a text at every occurrence of a separator.
#pragma once

#include <string_view>
#include <vector>

namespace chanrelay {

// The fields between the separators, empty ones included: one field more than
// there are separators, so "" gives one empty field. The fields point into
// `text`.
std::vector<std::string_view> split_at(std::string_view text, char separator);

} // namespace chanrelay
