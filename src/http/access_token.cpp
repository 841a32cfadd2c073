#include "http/access_token.hpp"

#include "http/media_link.hpp"

#include <boost/beast/core/string.hpp>

#include <memory>
#include <vector>

namespace chanrelay::http {

namespace {

constexpr std::string_view bearer = "Bearer ";

boost::asio::awaitable<Response> refuse() {
    Response response =
        error_response(beast_http::status::unauthorized, "Unauthorized: a valid token is needed");
    response.headers.emplace_back("WWW-Authenticate", "Bearer");
    co_return response;
}

// Every token the request carries: each Bearer header (the scheme name is
// case-insensitive, RFC 9110) and each `token` parameter.
std::vector<std::string_view> tokens_of(const Request& request) {
    std::vector<std::string_view> tokens;
    auto [begin, end] = request.headers.equal_range("Authorization");
    for (auto field = begin; field != end; ++field) {
        std::string_view value = field->value();
        // "Bearer" alone (the field value's trailing blank trimmed) is an empty token.
        if (boost::beast::iequals(value, bearer.substr(0, bearer.size() - 1)))
            tokens.emplace_back();
        else if (value.size() > bearer.size() &&
                 boost::beast::iequals(value.substr(0, bearer.size()), bearer))
            tokens.push_back(value.substr(bearer.size()));
    }
    for (const auto& [name, value] : request.all_params)
        if (name == "token") tokens.push_back(value);
    return tokens;
}

// Whether every token carried is `token`; true when none is.
bool tokens_hold(const std::vector<std::string_view>& tokens, std::string_view token) {
    bool hold = true;
    for (std::string_view given : tokens)
        hold = same_secret(given, token) && hold; // each one compared, whatever came before
    return hold;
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
    const auto tokens = tokens_of(request);
    return !tokens.empty() && tokens_hold(tokens, token);
}

Handler require_token(Handler inner, std::string token) {
    return [inner = std::move(inner), token = std::move(token)](const Request& request) {
        if (carries_token(request, token)) return inner(request);
        return refuse();
    };
}

Handler require_token_or_signed_link(Handler inner, std::string token) {
    auto key = std::make_shared<const MediaLinkKey>(token);
    return [inner = std::move(inner), token = std::move(token), key](const Request& request) {
        const auto tokens = tokens_of(request);
        const bool signed_link = carries_signature(request);
        if (tokens.empty() && !signed_link) return refuse();
        if (!tokens_hold(tokens, token)) return refuse();
        if (signed_link && !has_valid_signature(request, *key, unix_now())) return refuse();
        return inner(request);
    };
}

} // namespace chanrelay::http
