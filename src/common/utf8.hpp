// UTF-8 checks for text from outside on its way to TDLib, whose JSON must be
// valid UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace chanrelay {

bool is_valid_utf8(std::string_view text);

// `bytes` as UTF-8 with every ill-formed sequence replaced by U+FFFD, the
// way the URL standard decodes percent-decoded bytes (one U+FFFD for each
// maximal ill-formed subpart).
std::string to_valid_utf8(std::string_view bytes);

} // namespace chanrelay
