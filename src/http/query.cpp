#include "http/query.hpp"

#include "common/utf8.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

namespace chanrelay::http {

namespace {

// Clients send UTF-8 unencoded in the target (curl with a Chinese keyword,
// say), as browsers and common servers accept; those bytes are taken as if
// they had been percent-encoded.
std::string escape_raw_bytes(std::string_view target) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string escaped;
    escaped.reserve(target.size() * 3);
    for (unsigned char c : target) {
        if (c < 0x80) {
            escaped += static_cast<char>(c);
            continue;
        }
        escaped += '%';
        escaped += hex[c >> 4];
        escaped += hex[c & 15];
    }
    return escaped;
}

bool has_raw_bytes(std::string_view target) {
    for (unsigned char c : target)
        if (c >= 0x80) return true;
    return false;
}

} // namespace

std::optional<Target> parse_target(std::string_view raw_target) {
    std::string escaped;
    std::string_view target = raw_target;
    if (has_raw_bytes(raw_target)) target = escaped = escape_raw_bytes(raw_target);
    auto parsed = boost::urls::parse_origin_form(target);
    if (!parsed) return std::nullopt;
    const boost::urls::url_view& url = *parsed;
    Target result;
    result.path = url.path();
    boost::urls::encoding_opts options;
    options.space_as_plus = true;
    for (const auto& param : url.encoded_params()) {
        if (param.key.empty() && !param.has_value) continue; // "/?" or "a=1&&b=2"
        // Decoded bytes that are not UTF-8 read as U+FFFD, as the URL
        // standard has it: every value is valid text from here on.
        std::string name = to_valid_utf8(param.key.decode(options));
        std::string value = param.has_value ? to_valid_utf8(param.value.decode(options)) : std::string();
        result.all_params.emplace_back(name, value);
        result.params.try_emplace(std::move(name), std::move(value));
    }
    return result;
}

} // namespace chanrelay::http
