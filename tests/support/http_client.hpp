// A blocking HTTP/1.1 client for tests, talking to a server over loopback.
#pragma once

#include <boost/beast/http/status.hpp>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace chanrelay::testing {

struct HttpResult {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers; // in arrival order
    std::string body;

    // The first header of that name (case-insensitive), or "" when absent.
    std::string header(std::string_view name) const;
    bool has_header(std::string_view name) const;
};

// Sends one request on a fresh connection and reads the whole answer; with
// `body`, sends it under its Content-Length (and no Content-Type of its own).
HttpResult http_request(unsigned short port, const std::string& method, const std::string& target,
                        const std::vector<std::pair<std::string, std::string>>& headers = {},
                        const std::optional<std::string>& body = std::nullopt);

inline HttpResult http_get(unsigned short port, const std::string& target,
                           const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    return http_request(port, "GET", target, headers);
}

} // namespace chanrelay::testing
