// PCRE2, for the reference implementations the fuzz targets compare the
// service against. It is linked into the fuzz targets only.
#pragma once

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace chanrelay::fuzz {

// A stretch [begin, end) of a subject, in bytes.
struct Span {
    std::size_t begin = 0;
    std::size_t end = 0;
    bool operator==(const Span&) const = default;
};

// A pattern in UTF mode with Unicode properties (PCRE2_UTF | PCRE2_UCP).
// Subjects must be valid UTF-8 (see mask_invalid_utf8) and offsets must
// stand at character boundaries.
class Regex {
public:
    explicit Regex(std::string_view pattern);

    // The leftmost match that starts at or after `offset` (exactly at it,
    // when `anchored`), or nothing.
    std::optional<Span> find(std::string_view subject, std::size_t offset, bool anchored = false) const;

    // Where the first byte sequence that is not a well-formed UTF-8
    // character starts, at or after `offset` (a character boundary of any
    // subject, valid or not); nothing when there is none.
    std::optional<std::size_t> invalid_utf8_at(std::string_view subject, std::size_t offset) const;

private:
    struct Free {
        void operator()(pcre2_code* code) const { pcre2_code_free(code); }
        void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
    };
    int match(std::string_view subject, std::size_t offset, std::uint32_t options) const;

    std::unique_ptr<pcre2_code, Free> code_;
    std::unique_ptr<pcre2_match_data, Free> match_;
};

// `text` with every byte that does not belong to a well-formed UTF-8
// character (by PCRE2's own check) replaced with U+0001, one byte for one.
// The service reads each such byte as a character of its own that is neither
// a word character nor whitespace, and so is U+0001, which no rule names;
// offsets stay the same.
std::string mask_invalid_utf8(std::string_view text);

} // namespace chanrelay::fuzz
