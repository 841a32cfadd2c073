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

// Splits a request target. Percent-escapes are decoded and "+" reads as a
// space; bytes from 0x80 up are taken as they are; decoded names and values
// that are not valid UTF-8 get U+FFFD for each ill-formed sequence. When a
// name repeats, its first value counts. Nothing when the target is not a valid
// origin-form target (so the request is refused as malformed).
std::optional<Target> parse_target(std::string_view target);

} // namespace chanrelay::http
