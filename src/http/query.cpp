#include "http/query.hpp"

#include "common/utf8.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <algorithm>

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

// The origin-form rest of an absolute-form target ("http://h:9999/p?q" gives
// "/p?q", "http://h?q" gives "/?q"), or nothing when it does not start with
// http or https and a host (without user information, which an http URI must
// not carry).
std::optional<std::string> origin_of_absolute(std::string_view target) {
    const auto scheme_end = target.find("://");
    if (scheme_end == std::string_view::npos) return std::nullopt;
    const auto rest = target.find_first_of("/?", scheme_end + 3);
    auto start = boost::urls::parse_absolute_uri(target.substr(0, rest));
    if (!start || start->encoded_host().empty() || start->has_userinfo() ||
        (start->scheme_id() != boost::urls::scheme::http && start->scheme_id() != boost::urls::scheme::https))
        return std::nullopt;
    if (rest == std::string_view::npos) return "/";
    return (target[rest] == '?' ? "/" : "") + std::string(target.substr(rest));
}

} // namespace

std::optional<Target> parse_target(std::string_view raw_target) {
    std::optional<std::string> origin;
    if (!raw_target.starts_with('/')) {
        origin = origin_of_absolute(raw_target);
        if (!origin) return std::nullopt;
        raw_target = *origin;
    }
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

bool holds_control_character(const Target& target) {
    return std::any_of(target.all_params.begin(), target.all_params.end(), [](const auto& param) {
        return has_control_character(param.first) || has_control_character(param.second);
    });
}

std::optional<std::string> target_path(std::string_view target) {
    auto parsed = parse_target(target.substr(0, target.find('?')));
    if (!parsed) return std::nullopt;
    return std::move(parsed->path);
}

} // namespace chanrelay::http
