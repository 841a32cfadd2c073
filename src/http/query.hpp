// Decoding of a request target into its path and query parameters.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace chanrelay::http {

struct Target {
    std::string path;
    std::map<std::string, std::string, std::less<>> params;
    // Every name and value in the order given, repeats included.
    std::vector<std::pair<std::string, std::string>> all_params;
};

// Splits a request target, in origin form ("/path?query") or in absolute form
// ("http://host:port/path?query", whose scheme and host are checked and then
// left aside: the request is for this server whatever host it names).
// Percent-escapes are decoded and "+" reads as a space; bytes from 0x80 up,
// the printable characters that browsers send unencoded (" < > [ \ ] ^ ` { |
// }) and a "%" not followed by two hex digits are taken as they are; decoded
// names and values that are not valid UTF-8 get U+FFFD for each ill-formed
// sequence. When a name repeats, its first value counts in `params`. Nothing
// when the target is not well formed even so (a control character, a space, a
// "#", another scheme, no host), so the request is refused as malformed.
std::optional<Target> parse_target(std::string_view target);

// Whether a decoded name or value holds a control character (see
// has_control_character): such a request is refused as the raw character
// would be, so that no escape brings one to Telegram or into a log line.
bool holds_control_character(const Target& target);

// The path of a target whose query may be malformed, cut short or missing:
// for a refusal of the whole request, the route it was for. Nothing when
// even the path does not read.
std::optional<std::string> target_path(std::string_view target);

} // namespace chanrelay::http
