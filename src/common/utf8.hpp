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

// Whether valid UTF-8 `text` holds a control character (Unicode's Cc: U+0000
// to U+001F, U+007F, U+0080 to U+009F) other than the tab. A tab is white
// space that text pasted from a table carries, and it means a blank to
// Telegram's search as to a reader; the others mean nothing in a keyword or
// a name and break the lines they are logged or shown in.
bool has_control_character(std::string_view text);

} // namespace chanrelay
