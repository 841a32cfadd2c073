// Target: the decoder of the --proxy option. The input is the option value.

#include "check.hpp"
#include "startup/proxy_setting.hpp"

#include <cstdint>
#include <string>

namespace {

// Gives the word that decode_proxy is fed again. Any other enum value ends the run through fail,
// which does not return, so no return follows the switch.
std::string type_word(chanrelay::telegram::ProxyType type) {
    switch (type) {
    case chanrelay::telegram::ProxyType::socks4: return "socks4";
    case chanrelay::telegram::ProxyType::socks5: return "socks5";
    case chanrelay::telegram::ProxyType::http: return "http";
    }
    chanrelay::fuzz::fail("unknown proxy type");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace chanrelay;
    const std::string value(reinterpret_cast<const char*>(data), size);
    std::optional<telegram::Proxy> proxy;
    try {
        proxy = decode_proxy(value);
    } catch (const ProxyError&) {
        fuzz::check(!value.empty(), "the empty value refused");
        return 0;
    }
    // An empty value gives no proxy. A non-empty one either decodes or throws.
    fuzz::check(proxy.has_value() != value.empty(), [&] { return "no proxy from " + fuzz::quoted(value); });
    if (!proxy) return 0;
    // The host is one field with every "//" gone, so the setting written
    // out again decodes to itself.
    const std::string& host = proxy->proxy_host;
    fuzz::check(host.find(':') == std::string::npos && host.find("//") == std::string::npos,
                [&] { return "host " + fuzz::quoted(host) + " from " + fuzz::quoted(value); });
    // For example, type socks5, host h and port 1080 give "socks5:h:1080".
    const std::string again =
        type_word(proxy->proxy_type) + ":" + host + ":" + std::to_string(proxy->proxy_port);
    // This decode is outside the try, so a ProxyError here escapes and ends the run as a crash.
    const auto reread = decode_proxy(again);
    fuzz::check(reread && reread->proxy_type == proxy->proxy_type && reread->proxy_host == host &&
                    reread->proxy_port == proxy->proxy_port,
                [&] { return "the setting does not decode again from " + fuzz::quoted(again); });
    return 0;
}
