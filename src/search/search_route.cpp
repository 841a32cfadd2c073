/*
 * Serves the keyword search. get reads and checks the query, refuses the whole request if the
 * caller brings too many new names, then starts one get_messages per channel as a parallel group.
 * All of these searches share one concurrency claim. Their strings come back by position and
 * become the "results" array of the JSON body. get_messages fetches one channel's records through
 * channel_records and renders them. Any exception there becomes an empty string, so one failing
 * channel never fails the others.
 */
#include "search/search_route.hpp"

#include "common/concurrency_limit.hpp"
#include "common/decimal.hpp"
#include "common/log.hpp"
#include "common/split.hpp"
#include "search/channel_search.hpp"
#include "search/links/channel_result.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>

namespace chanrelay::search {

namespace asio = boost::asio;
namespace beast_http = boost::beast::http;

boost::asio::awaitable<std::string> get_messages(SearchState& state, bool pic, std::int64_t count,
                                                 std::shared_ptr<telegram::Client> clientTemp,
                                                 std::string key, std::string channelUsername, Claim claim) {
    spdlog::info("开始处理请求: channelUsernames={}, keyword={}", escape_for_log(channelUsername),
                 escape_for_log(key));
    try {
        auto records =
            co_await channel_records(state, clientTemp, channelUsername, key, count, false, std::move(claim));
        co_return get_all_messages_text(pic, channelUsername, *records);
    } catch (const std::exception& e) { spdlog::error("获取消息时出错: {}", escape_for_log(e.what())); }
    co_return std::string();
}

std::string format_channel_list(const std::vector<std::string>& channels) {
    std::string text = "[";
    for (std::size_t i = 0; i < channels.size(); ++i) {
        if (i > 0) text += ", ";
        // Each name is escaped for the log, so {"a","b"} gives "['a', 'b']".
        text += "'" + escape_for_log(channels[i]) + "'";
    }
    return text + "]";
}

namespace {

// The value is taken by copy and lowercased, so "TRUE", "Yes" and "1" count as true, and anything
// else counts as false.
bool pic_is_true(std::string value) {
    std::transform(value.begin(), value.end(), value.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    return value == "true" || value == "1" || value == "yes";
}

} // namespace

boost::asio::awaitable<http::Response> get(const telegram::PublishedClient& clientStatic, SearchState& state,
                                           const http::Request& request) {
    auto keyword = request.param("keyword");
    auto channelUsername = request.param("channelUsername");
    // A missing pic counts as false.
    bool pic = pic_is_true(request.param("pic").value_or("false"));
    std::int64_t count = 4;
    if (auto text = request.param("count")) {
        // A larger count, whatever its size, asks for max_count.
        auto parsed = parse_decimal_saturating(*text);
        // The exception propagates out of get. Because count is read first, a bad count throws
        // even when the keyword is missing.
        if (!parsed) throw std::invalid_argument("count is not a decimal integer");
        // An overlong count saturates in parsing and is then capped, so "99999999999999999999"
        // yields max_count.
        count = std::min(*parsed, max_count);
    }
    if (!keyword || keyword->empty())
        co_return http::error_response(beast_http::status::bad_request, "请提供关键词");
    if (!channelUsername || channelUsername->empty())
        co_return http::error_response(beast_http::status::bad_request, "请提供频道用户名");

    const auto fields = split_at(*channelUsername, ',');
    // The number of fields is checked before any of them is copied into a string.
    if (fields.size() > state.max_channels)
        co_return http::error_response(beast_http::status::bad_request,
                                       too_many_channels(fields.size(), state.max_channels));
    const std::vector<std::string> channels(fields.begin(), fields.end());
    // Refused whole, not channel by channel: an empty result would tell the
    // caller the channel has no links, not that it may ask again in a while.
    // Without a client nothing reaches Telegram.
    auto client = clientStatic;
    // With no client, refuse_new_names is not called, so nothing is charged to the caller.
    if (auto refused =
            !client ? std::nullopt : refuse_new_names(state, request, channels, [](std::string_view message) {
                return http::error_response(beast_http::status::too_many_requests, message);
            }))
        co_return std::move(*refused);
    spdlog::info("开始处理请求: channelUsernames={}, keyword={}", format_channel_list(channels),
                 escape_for_log(*keyword));

    // Every channel is searched at once; the results are placed by position.
    auto executor = co_await asio::this_coro::executor;
    // The request's searches take their turns for places together.
    Claim claim = state.search_limit ? state.search_limit->claim() : nullptr;
    using Search = decltype(asio::co_spawn(
        executor, get_messages(state, pic, count, client, *keyword, "", claim), asio::deferred));
    std::vector<Search> searches;
    searches.reserve(channels.size());
    for (const auto& channel : channels)
        searches.push_back(asio::co_spawn(
            executor, get_messages(state, pic, count, client, *keyword, channel, claim), asio::deferred));
    // wait_for_all lets every search finish, and results follows the order the searches were
    // pushed, which is the order of the channels.
    auto [order, errors, results] = co_await asio::experimental::make_parallel_group(std::move(searches))
                                        .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);

    boost::json::array array;
    array.reserve(results.size());
    for (auto& result : results)
        array.emplace_back(std::move(result));
    boost::json::object body;
    body["results"] = std::move(array);
    co_return http::json_response(beast_http::status::ok, boost::json::serialize(body));
}

} // namespace chanrelay::search
