// Integers as the service reads them from the command line and from query
// strings: decimal digits with an optional leading "+" or "-", surrounding
// white space ignored, nothing else.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace chanrelay {

// The value, or nothing when the text is not such an integer or does not fit
// in 64 bits.
std::optional<std::int64_t> parse_decimal(std::string_view text);

// The same integers, but one that does not fit in 64 bits is still read: as
// the nearest 64-bit value.
std::optional<std::int64_t> parse_decimal_saturating(std::string_view text);

} // namespace chanrelay
