#include "media/byte_range.hpp"

#include "common/decimal.hpp"
#include "common/split.hpp"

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

} // namespace

std::optional<ByteRange> parse_range(std::string_view header, std::int64_t file_size) {
    const std::string text = without_unit(header, "bytes=");
    const auto fields = split_at(text, '-');
    if (fields.size() < 2) return std::nullopt;
    const auto start = parse_decimal_saturating(fields[0]);
    if (!start) return std::nullopt;
    ByteRange range{*start, file_size};
    if (!fields[1].empty()) {
        const auto last = parse_decimal_saturating(fields[1]);
        if (!last) return std::nullopt;
        // Compared before adding one, so that a last byte near the integer
        // limit cannot overflow.
        if (*last < file_size) range.end = *last + 1;
    }
    return range;
}

} // namespace chanrelay::media
