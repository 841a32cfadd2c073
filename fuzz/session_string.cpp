// Target: the session-string decoder, which reads a string from the command
// line or the session file before TDLib ever sees it. The input is both a
// session string to decode and a binlog to encode.

#include "telegram/tdlib/session_string.hpp"
#include "check.hpp"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace chanrelay::fuzz {
namespace {

// The binlog a string decodes to, or nothing when it is refused.
std::optional<std::string> decoded(std::string_view session_string) {
    try {
        return telegram::tdlib::decode_session(session_string);
    } catch (const std::invalid_argument&) { return std::nullopt; }
}

bool is_session_text(std::string_view text) {
    if (!text.starts_with('1')) return false;
    for (const char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' ||
              c == '_'))
            return false;
    return true;
}

// A binlog encodes to a string of the URL-safe alphabet, which decodes back
// to it unless its events do not hold together.
void check_round_trip(std::string_view binlog) {
    const std::string encoded = telegram::tdlib::encode_session(binlog);
    check(is_session_text(encoded),
          [&] { return "session string outside its alphabet for " + quoted(binlog); });
    const auto again = decoded(encoded);
    check(!again || *again == binlog, [&] { return "session does not decode back to " + quoted(binlog); });
}

} // namespace
} // namespace chanrelay::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace chanrelay;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    if (const auto binlog = fuzz::decoded(input)) fuzz::check_round_trip(*binlog);
    fuzz::check_round_trip(input);
    return 0;
}
