// Requests as handlers see them and responses as handlers give them. A route
// handler is a plain coroutine from Request to Response; a handler that
// throws gets the server's generic status-500 answer.
#pragma once

#include "common/piece_stream.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/status.hpp>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace chanrelay::http {

namespace beast_http = boost::beast::http;

struct Request {
    std::string method; // "GET", "HEAD" or, on a route that takes it, "POST"
    std::string path;
    // Decoded query parameters; when a name repeats, the first value counts.
    std::map<std::string, std::string, std::less<>> params;
    // The same, every one in the order given, repeats included.
    std::vector<std::pair<std::string, std::string>> all_params;
    beast_http::fields headers;
    std::string body; // as received; "" without one
    // The address the connection came from ("" when the socket could not tell).
    std::string client_address;

    std::optional<std::string> param(std::string_view name) const {
        if (auto it = params.find(name); it != params.end()) return it->second;
        return std::nullopt;
    }
    std::optional<std::string> header(std::string_view name) const {
        if (auto it = headers.find(name); it != headers.end()) return std::string(it->value());
        return std::nullopt;
    }
};

struct Response {
    beast_http::status status = beast_http::status::ok;
    // Headers in the order they go out, Content-Type among them. The server
    // adds Content-Length for a plain body.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // When set, the body comes from here and Content-Length must be among
    // `headers`. The server pulls it piece by piece once the headers are out,
    // pulls nothing for HEAD, and drops it (releasing whatever it holds) as
    // soon as the client goes away.
    std::shared_ptr<PieceStream> stream;
};

using Handler = std::function<boost::asio::awaitable<Response>(const Request&)>;

// A JSON object {"error": message} with the given status.
Response error_response(beast_http::status status, std::string_view message);
// A JSON body with media type application/json.
Response json_response(beast_http::status status, std::string body);
// A text body with the server's default media type for text.
Response text_response(beast_http::status status, std::string body);

} // namespace chanrelay::http
