#include "media/byte_range.hpp"

#include "common/split.hpp"

#include <limits>
#include <string>

namespace chanrelay::media {

namespace {

// Every occurrence of `unit` removed in one pass, wherever it stands.
std::string without_unit(std::string_view header, std::string_view unit) {
    std::string text;
    text.reserve(header.size());
    for (std::size_t at = header.find(unit); at != std::string_view::npos; at = header.find(unit)) {
        text.append(header.substr(0, at));
        header.remove_prefix(at + unit.size());
    }
    text.append(header);
    return text;
}

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// A byte position: decimal digits with an optional "+", white space around
// them ignored. A number past 64 bits is still a position, beyond any file,
// so it saturates instead of being refused.
std::optional<std::int64_t> parse_position(std::string_view text) {
    while (!text.empty() && is_space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_space(text.back()))
        text.remove_suffix(1);
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    constexpr std::int64_t most = std::numeric_limits<std::int64_t>::max();
    std::int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const int digit = c - '0';
        value = value > (most - digit) / 10 ? most : value * 10 + digit;
    }
    return value;
}

} // namespace

std::optional<ByteRange> parse_range(std::string_view header, std::int64_t file_size) {
    const std::string text = without_unit(header, "bytes=");
    const auto fields = split_at(text, '-');
    if (fields.size() < 2) return std::nullopt;
    const auto start = parse_position(fields[0]);
    if (!start) return std::nullopt;
    ByteRange range{*start, file_size};
    if (!fields[1].empty()) {
        const auto last = parse_position(fields[1]);
        if (!last) return std::nullopt;
        // Compared before adding one, so that a last byte near the integer
        // limit cannot overflow.
        if (*last < file_size) range.end = *last + 1;
    }
    return range;
}

} // namespace chanrelay::media
