// The one byte range a "Range" request header may name, read the way media
// players send it: "bytes=START-END" or "bytes=START-".
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace chanrelay::media {

struct ByteRange {
    std::int64_t start = 0;
    std::int64_t end = 0; // one past the last byte

    // A range that holds at least one byte of the file. Any other (a start
    // at or past the end of the file, an end below the start) is answered
    // 416 without asking Telegram for a count of zero or less.
    bool satisfiable() const { return end > start; }
};

// The range a header names within a file of `file_size` bytes, its end cut at
// the end of the file (a number too large for 64 bits is read as the
// largest, past the end of any file); nothing when the header is refused (no first number,
// no "-", or a second field that is not a number: suffix ranges and lists of
// ranges among them).
std::optional<ByteRange> parse_range(std::string_view header, std::int64_t file_size);

} // namespace chanrelay::media
