/*
 * Serves the search page file and a small JSON document that lists the default channels and the
 * share link types, the types in share_types order.
 */
#include "pages/search_page_route.hpp"

#include "pages/page_response.hpp"
#include "search/links/share_links.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

namespace chanrelay::pages {

boost::asio::awaitable<http::Response> search_page() { co_return page_file("search.html"); }

boost::asio::awaitable<http::Response> page_channels(const search::ApiSettings& settings) {
    boost::json::array channels(settings.default_channels.begin(), settings.default_channels.end());
    boost::json::array types;
    for (std::string_view type : search::share_types)
        types.emplace_back(type);
    http::Response response = http::json_response(
        http::beast_http::status::ok, boost::json::serialize(boost::json::object{
                                          {"channels", std::move(channels)}, {"types", std::move(types)}}));
    // no-store, so that each visit reads the lists afresh instead of from a cache.
    response.headers.emplace_back("Cache-Control", "no-store");
    co_return response;
}

} // namespace chanrelay::pages
