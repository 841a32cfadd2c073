// Target: request-target decoding into the handlers' parameters, and what
// the handlers do with a parameter before anything else: log it and read
// integers (count, id) from it.

#include "http/query.hpp"
#include "check.hpp"
#include "common/decimal.hpp"
#include "common/log.hpp"

#include <cstdint>
#include <string>

namespace chanrelay::fuzz {
namespace {

// Every byte but the unreserved ones percent-encoded.
std::string percent_encoded(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if ((b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || c == '-' ||
            c == '.' || c == '_' || c == '~')
            out += c;
        else
            out += {'%', hex[b >> 4], hex[b & 15]};
    }
    return out;
}

void check_parameter(std::string_view value) {
    const std::string logged = escape_for_log(value);
    for (const char c : logged) {
        const auto b = static_cast<unsigned char>(c);
        check(b >= 0x20 && b != 0x7F, [&] { return "control character logged from " + quoted(value); });
    }
    if (const auto number = parse_decimal(value)) {
        const auto again = parse_decimal(std::to_string(*number));
        check(again == number, [&] { return "integer does not read back from " + quoted(value); });
    }
}

} // namespace
} // namespace chanrelay::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace chanrelay;
    const std::string_view target(reinterpret_cast<const char*>(data), size);
    const auto parsed = http::parse_target(target);
    if (!parsed) return 0;
    fuzz::check(parsed->path.starts_with('/'),
                [&] { return "path without its \"/\" from " + fuzz::quoted(target); });
    // The route of a refusal is the route the whole target reads as.
    fuzz::check(http::target_path(target) == parsed->path,
                [&] { return "the path alone reads otherwise from " + fuzz::quoted(target); });

    // The parameters, encoded again, decode to themselves.
    std::string encoded = "/?";
    for (const auto& [name, value] : parsed->params) {
        fuzz::check_parameter(name);
        fuzz::check_parameter(value);
        encoded += fuzz::percent_encoded(name) + "=" + fuzz::percent_encoded(value) + "&";
    }
    const auto again = http::parse_target(encoded);
    fuzz::check(again && again->params == parsed->params, [&] {
        return "parameters do not decode again from " + encoded + ", first read from " + fuzz::quoted(target);
    });
    return 0;
}
