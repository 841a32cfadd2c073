#include "startup/proxy_setting.hpp"

#include "common/decimal.hpp"

#include <vector>

namespace chanrelay {

namespace {

std::string remove_double_slashes(std::string text) {
    for (auto at = text.find("//"); at != std::string::npos; at = text.find("//", at)) text.erase(at, 2);
    return text;
}

std::vector<std::string> split_at_colons(const std::string& text) {
    std::vector<std::string> fields;
    std::size_t begin = 0;
    for (auto at = text.find(':'); at != std::string::npos; at = text.find(':', begin)) {
        fields.push_back(text.substr(begin, at - begin));
        begin = at + 1;
    }
    fields.push_back(text.substr(begin));
    return fields;
}

} // namespace

std::optional<telegram::Proxy> decode_proxy(const std::optional<std::string>& value) {
    if (!value || value->empty()) return std::nullopt;
    auto fields = split_at_colons(remove_double_slashes(*value));
    if (fields.size() != 3)
        throw ProxyError("Invalid proxy format. Use type:host:port, e.g. socks5:127.0.0.1:1080.");
    // The port is checked before the type word.
    auto port = parse_decimal(fields[2]);
    if (!port) throw ProxyError("Invalid proxy port '" + fields[2] + "': not a decimal integer.");
    telegram::ProxyType type;
    if (fields[0] == "socks4") type = telegram::ProxyType::socks4;
    else if (fields[0] == "socks5") type = telegram::ProxyType::socks5;
    else if (fields[0] == "http") type = telegram::ProxyType::http;
    else throw ProxyError("Unsupported proxy type. Use 'socks4', 'socks5', or 'http'.");
    return telegram::Proxy{type, fields[1], *port};
}

} // namespace chanrelay
