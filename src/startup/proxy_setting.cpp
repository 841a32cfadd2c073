/*
 * Reads the --proxy text by removing every "//", splitting at ':' into exactly three fields,
 * parsing the port, and only then matching the type word. Each form it refuses throws ProxyError
 * with a message meant for the operator.
 */
#include "startup/proxy_setting.hpp"

#include "common/decimal.hpp"
#include "common/split.hpp"

#include <string>

namespace chanrelay {

namespace {

std::string remove_double_slashes(std::string text) {
    // The search resumes at the same offset after each erase, so "a////b" becomes "ab", while
    // "///" leaves one "/".
    for (auto at = text.find("//"); at != std::string::npos; at = text.find("//", at))
        text.erase(at, 2);
    return text;
}

} // namespace

std::optional<telegram::Proxy> decode_proxy(const std::optional<std::string>& value) {
    if (!value || value->empty()) return std::nullopt;
    const std::string text = remove_double_slashes(*value);
    const auto fields = split_at(text, ':');
    if (fields.size() != 3)
        throw ProxyError("Invalid proxy format. Use type:host:port, e.g. socks5:127.0.0.1:1080.");
    // The port is checked before the type word.
    auto port = parse_decimal(fields[2]);
    if (!port)
        throw ProxyError("Invalid proxy port '" + std::string(fields[2]) + "': not a decimal integer.");
    telegram::ProxyType type;
    if (fields[0] == "socks4")
        type = telegram::ProxyType::socks4;
    else if (fields[0] == "socks5")
        type = telegram::ProxyType::socks5;
    else if (fields[0] == "http")
        type = telegram::ProxyType::http;
    else
        throw ProxyError("Unsupported proxy type. Use 'socks4', 'socks5', or 'http'.");
    return telegram::Proxy{type, std::string(fields[1]), *port};
}

} // namespace chanrelay
