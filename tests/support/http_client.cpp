#include "support/http_client.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

namespace chanrelay::testing {

namespace beast = boost::beast;
namespace http = boost::beast::http;
using boost::asio::ip::tcp;

// Returns the value of the first matching header. A missing header and an empty one both give "",
// so use has_header to tell them apart.
std::string HttpResult::header(std::string_view name) const {
    for (const auto& [key, value] : headers)
        if (beast::iequals(key, name)) return value;
    return {};
}

bool HttpResult::has_header(std::string_view name) const {
    for (const auto& entry : headers)
        if (beast::iequals(entry.first, name)) return true;
    return false;
}

HttpResult http_request(unsigned short port, const std::string& method, const std::string& target,
                        const std::vector<std::pair<std::string, std::string>>& headers,
                        const std::optional<std::string>& body) {
    boost::asio::io_context io;
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
    // 11 is Beast's encoding of HTTP/1.1.
    http::request<http::string_body> request{http::string_to_verb(method), target, 11};
    request.set(http::field::host, "127.0.0.1");
    for (const auto& [name, value] : headers)
        request.insert(name, value); // a name given twice goes twice
    if (body) {
        request.body() = *body;
        // Sets Content-Length from the body, so the server knows where the request ends.
        request.prepare_payload();
    }
    http::write(socket, request);

    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    // Lifts the parser's default body limit, so large responses are read whole instead of failing.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    // A HEAD response may announce a Content-Length without sending a body; without skip, the read
    // would wait for bytes that never come.
    parser.skip(method == "HEAD");
    http::read(socket, buffer, parser);
    const auto& response = parser.get();
    HttpResult result;
    result.status = static_cast<int>(response.result_int());
    // Duplicate header names are kept as separate entries.
    for (const auto& field : response)
        result.headers.emplace_back(field.name_string(), field.value());
    result.body = response.body();
    return result;
}

} // namespace chanrelay::testing
