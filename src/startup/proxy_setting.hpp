// Decoding of the --proxy option into the proxy setting.
#pragma once

#include "telegram/records.hpp"

#include <optional>
#include <stdexcept>
#include <string>

namespace chanrelay {

struct ProxyError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// None for an absent or empty value; otherwise type, host and port from
// "type:host:port" (every "//" removed first, so "type://host:port" reads the
// same). Throws ProxyError for any other form.
std::optional<telegram::Proxy> decode_proxy(const std::optional<std::string>& value);

} // namespace chanrelay
