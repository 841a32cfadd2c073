#include "http/query.hpp"

#include "common/utf8.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

namespace chanrelay::http {

namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Bytes that browsers and command-line clients send unencoded although the
// URI grammar refuses them: bytes from 0x80 up (UTF-8 typed in an address
// bar), the printable characters outside that grammar (a keyword "[4K]"),
// and a "%" that starts no escape ("100%"). Each is taken as if it had been
// percent-encoded, as the URL standard reads a query. Controls and spaces are
// not among them: the target stays malformed.
bool taken_as_escaped(std::string_view target, std::size_t i) {
    const auto c = static_cast<unsigned char>(target[i]);
    if (c >= 0x80) return true;
    switch (c) {
    case '"':
    case '<':
    case '>':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '`':
    case '{':
    case '|':
    case '}': return true;
    case '%': return i + 2 >= target.size() || !is_hex(target[i + 1]) || !is_hex(target[i + 2]);
    default: return false;
    }
}

// The target with those bytes percent-encoded, or nothing when it has none.
std::optional<std::string> escape_lenient_bytes(std::string_view target) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::optional<std::string> escaped;
    for (std::size_t i = 0; i < target.size(); ++i) {
        if (!taken_as_escaped(target, i)) {
            if (escaped) *escaped += target[i];
            continue;
        }
        if (!escaped) {
            escaped.emplace(target.substr(0, i));
            escaped->reserve(target.size() * 3);
        }
        const auto c = static_cast<unsigned char>(target[i]);
        *escaped += '%';
        *escaped += hex[c >> 4];
        *escaped += hex[c & 15];
    }
    return escaped;
}

} // namespace

std::optional<Target> parse_target(std::string_view raw_target) {
    std::optional<std::string> escaped = escape_lenient_bytes(raw_target);
    std::string_view target = escaped ? std::string_view(*escaped) : raw_target;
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
