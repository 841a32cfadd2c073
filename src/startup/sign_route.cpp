#include "startup/sign_route.hpp"

#include "common/decimal.hpp"
#include "media/message_id.hpp"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace chanrelay {

namespace beast_http = boost::beast::http;

namespace {

http::Response bad_request(std::string message) {
    return http::error_response(beast_http::status::bad_request, message);
}

} // namespace

boost::asio::awaitable<http::Response> sign_link(const std::optional<http::MediaLinkKey>& key,
                                                 const http::Request& request) {
    if (!key)
        co_return http::error_response(beast_http::status::not_found,
                                       "no access token is set (CHANRELAY_TOKEN), so /video and /down are "
                                       "open without one and links need no signature");
    // A parameter given twice would leave open which value the link means
    // (the route reads the first); the token is a credential, checked already.
    std::set<std::string_view> given;
    for (const auto& [name, value] : request.all_params)
        if (name != "token" && !given.insert(name).second)
            co_return bad_request(fmt::format("{} is given more than once", name));
    const auto path = request.param("path");
    if (!path || (*path != "/video" && *path != "/down"))
        co_return bad_request("path must be /video or /down");
    auto ttl = std::chrono::seconds(default_link_lifetime);
    if (auto text = request.param("ttl")) {
        const auto seconds = parse_decimal(*text);
        if (!seconds || *seconds < 1 || *seconds > longest_link_lifetime.count())
            co_return bad_request(fmt::format("ttl must be a whole number of seconds from 1 to {}",
                                              longest_link_lifetime.count()));
        ttl = std::chrono::seconds(*seconds);
    }
    // A link opens only a request its route takes.
    if (!media::message_id(request))
        co_return bad_request(fmt::format("id is missing or not a decimal integer: {} needs it", *path));
    // Every other parameter belongs to the link, in the order given; the
    // token that let this request in does not.
    std::vector<std::pair<std::string, std::string>> params;
    for (const auto& [name, value] : request.all_params) {
        if (name == "path" || name == "ttl" || name == "token") continue;
        if (name == "exp" || name == "sig")
            co_return bad_request(fmt::format("{} is set by the signature and cannot be given", name));
        params.emplace_back(name, value);
    }
    boost::json::object body;
    body["url"] = http::sign_media_link(*key, *path, params, http::unix_now() + ttl.count());
    http::Response response = http::json_response(beast_http::status::ok, boost::json::serialize(body));
    response.headers.emplace_back("Cache-Control", "no-store");
    co_return response;
}

} // namespace chanrelay
