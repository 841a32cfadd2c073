// Target: the "Range" header parser, with a fuzzed file size.
//
// Input: the file size in decimal, a line break, then the header text; an
// input without a line break is a header for an empty file.

#include "media/byte_range.hpp"
#include "check.hpp"

#include <charconv>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace chanrelay;
    std::string_view header(reinterpret_cast<const char*>(data), size);
    std::int64_t file_size = 0;
    if (const std::size_t line_end = header.find('\n'); line_end != std::string_view::npos) {
        const std::string_view size_text = header.substr(0, line_end);
        const auto [end, error] =
            std::from_chars(size_text.data(), size_text.data() + size_text.size(), file_size);
        if (error != std::errc{} || end != size_text.data() + size_text.size() || file_size < 0)
            file_size = 0;
        header.remove_prefix(line_end + 1);
    }

    const auto range = media::parse_range(header, file_size);
    if (!range) return 0;
    const auto what = [&](std::string_view problem) {
        return [=] {
            return std::string(problem) + " for " + fuzz::quoted(header) + " and a file of " +
                   std::to_string(file_size) + " bytes: " + std::to_string(range->start) + ".." +
                   std::to_string(range->end);
        };
    };
    // A range needs its "-"; its numbers are never negative and it never
    // reaches past the end of the file.
    fuzz::check(header.find('-') != std::string_view::npos, what("range without a dash"));
    fuzz::check(range->start >= 0 && range->end >= 0, what("negative range"));
    fuzz::check(range->end <= file_size, what("range past the end of the file"));
    // The range the service then answers, written the way a player sends it,
    // reads back the same.
    if (range->satisfiable()) {
        const std::string again =
            "bytes=" + std::to_string(range->start) + "-" + std::to_string(range->end - 1);
        const auto reread = media::parse_range(again, file_size);
        fuzz::check(reread && reread->start == range->start && reread->end == range->end,
                    what("the range does not read back from the canonical header"));
    }
    return 0;
}
