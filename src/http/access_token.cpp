#include "http/access_token.hpp"

#include <boost/beast/core/string.hpp>

namespace chanrelay::http {

namespace {

constexpr std::string_view bearer = "Bearer ";

boost::asio::awaitable<Response> refuse() {
    Response response =
        error_response(beast_http::status::unauthorized, "Unauthorized: a valid token is needed");
    response.headers.emplace_back("WWW-Authenticate", "Bearer");
    co_return response;
}

} // namespace

bool same_secret(std::string_view given, std::string_view secret) {
    // Every byte of the secret is looked at, whatever the given text holds.
    unsigned difference = given.size() != secret.size();
    for (std::size_t i = 0; i < secret.size(); ++i)
        difference |= static_cast<unsigned char>(secret[i]) ^
                      static_cast<unsigned char>(i < given.size() ? given[i] : 0);
    return difference == 0;
}

bool carries_token(const Request& request, std::string_view token) {
    bool carried = false;
    // The scheme name is case-insensitive (RFC 9110).
    if (auto header = request.header("Authorization");
        header && header->size() > bearer.size() &&
        boost::beast::iequals(std::string_view(*header).substr(0, bearer.size()), bearer))
        carried = same_secret(std::string_view(*header).substr(bearer.size()), token);
    if (auto param = request.param("token")) carried = same_secret(*param, token) || carried;
    return carried;
}

Handler require_token(Handler inner, std::string token) {
    return [inner = std::move(inner), token = std::move(token)](const Request& request) {
        if (carries_token(request, token)) return inner(request);
        return refuse();
    };
}

} // namespace chanrelay::http
