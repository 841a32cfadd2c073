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

// Why the server refused a request before its route ran. The route's refusal
// handler (server.hpp: refusal_route) shapes the answer, of the status that
// refusal_status gives.
enum class Refusal {
    malformed,         // 400: the request or its target does not read
    control_character, // 400: a decoded parameter holds a control character
    host,              // 400: no Host in HTTP/1.1, or more than one
    method,            // 405: a method the route does not take
    body_too_large,    // 413
    headers_too_large, // 431: the request line and headers together
};
beast_http::status refusal_status(Refusal refusal);

struct Request {
    // "GET", "HEAD" or, on a route that takes it, "POST"; for a refusal
    // handler, the method as sent
    std::string method;
    std::string path;
    // Decoded query parameters; when a name repeats, the first value counts.
    std::map<std::string, std::string, std::less<>> params;
    // The same, every one in the order given, repeats included.
    std::vector<std::pair<std::string, std::string>> all_params;
    beast_http::fields headers;
    std::string body; // as received; "" without one
    // The address the connection came from ("" when the socket could not tell).
    std::string client_address;
    // Set for a refusal handler only: what the server refused. The fields
    // above hold what of the request could be read.
    std::optional<Refusal> refusal;

    std::optional<std::string> param(std::string_view name) const {
        if (auto it = params.find(name); it != params.end()) return it->second;
        return std::nullopt;
    }
    std::optional<std::string> header(std::string_view name) const {
        if (auto it = headers.find(name); it != headers.end()) return std::string(it->value());
        return std::nullopt;
    }
    // The type and subtype of Content-Type, lower-cased, without parameters
    // ("application/json" for "Application/JSON; charset=utf-8"); nothing
    // without the header.
    std::optional<std::string> media_type() const;
};

struct Response {
    beast_http::status status = beast_http::status::ok;
    // Headers in the order they go out, Content-Type among them. The server
    // adds Content-Length for a plain body.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // When set, the body comes from here: of the length a Content-Length
    // among `headers` gives, or else chunked, for a body whose length is not
    // known in advance. The server pulls it piece by piece once the headers are out,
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
// The server's own answer to a refusal: the reason phrase of its status, as
// text.
Response plain_refusal(Refusal refusal);

} // namespace chanrelay::http
