#include "search/api_route.hpp"

#include "common/concurrency_limit.hpp"
#include "common/log.hpp"
#include "search/api_answer.hpp"
#include "search/api_query.hpp"
#include "search/channel_name.hpp"
#include "search/channel_search.hpp"
#include "search/search_route.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/serialize.hpp>
#include <spdlog/spdlog.h>

namespace chanrelay::search {

namespace asio = boost::asio;
namespace json = boost::json;
namespace beast_http = boost::beast::http;

namespace {

http::Response answer(beast_http::status status, const json::object& body) {
    http::Response response;
    response.status = status;
    response.headers.emplace_back("Content-Type", "application/json; charset=utf-8");
    response.body = json::serialize(body);
    return response;
}

http::Response refusal(std::string_view message) {
    return answer(beast_http::status::bad_request, {{"code", 400}, {"message", message}});
}

// What a request and its channel searches share. The searches own it with
// the request, so one that ends after the request has answered writes into
// it harmlessly.
struct Gathering {
    explicit Gathering(const asio::any_io_executor& executor, std::size_t channels)
        : done(executor), records(channels), remaining(channels) {}
    asio::steady_timer done; // expires at once when the last search ends
    std::vector<Records> records;
    std::vector<bool> ended = std::vector<bool>(records.size());
    std::size_t remaining;
};

// One channel's search; a failure is logged as GET / logs it and leaves the
// channel without records. The request's own log line names every channel,
// so a search does not log its start again.
asio::awaitable<void> search_one(std::shared_ptr<Gathering> gathering, std::size_t index, SearchState& state,
                                 std::shared_ptr<telegram::Client> client, std::string channel,
                                 std::string keyword, std::int64_t count, bool refresh, Claim claim) {
    spdlog::info("开始处理请求: channelUsernames={}, keyword={}", escape_for_log(channel),
                 escape_for_log(keyword));
    try {
        gathering->records[index] =
            co_await channel_records(state, client, channel, keyword, count, refresh, std::move(claim));
    } catch (const std::exception& e) { spdlog::error("获取消息时出错: {}", escape_for_log(e.what())); }
    gathering->ended[index] = true;
    if (--gathering->remaining == 0) gathering->done.expires_at(asio::steady_timer::time_point::min());
}

} // namespace

asio::awaitable<http::Response> api_search(const telegram::PublishedClient& clientStatic, SearchState& state,
                                           const http::Request& request) {
    ApiQuery query;
    try {
        query = read_api_query(request);
    } catch (const ApiQueryError& error) { co_return refusal(error.what()); }
    if (query.kw.empty()) co_return refusal("关键词不能为空");
    // The default list is the operator's: each channel once already, and not bounded.
    const std::vector<std::string> channels =
        query.channels.empty() ? state.api.default_channels : distinct_channels(query.channels);
    if (!query.channels.empty() && channels.size() > state.max_channels)
        co_return refusal(too_many_channels(channels.size(), state.max_channels));
    auto client = clientStatic;
    if (client && !query.channels.empty())
        if (auto refused = refuse_new_names(state, request, channels, [](std::string_view message) {
                return answer(beast_http::status::too_many_requests, {{"code", 429}, {"message", message}});
            }))
            co_return std::move(*refused);
    if (channels.empty())
        co_return refusal(
            "未配置默认频道，请在请求中给出 channels (no channels are configured: start the service "
            "with --channels or --channels-file, or name channels in the request)");
    spdlog::info("开始处理请求: channelUsernames={}, keyword={}", format_channel_list(channels),
                 escape_for_log(query.kw));

    auto executor = co_await asio::this_coro::executor;
    auto gathering = std::make_shared<Gathering>(executor, channels.size());
    gathering->done.expires_after(state.api.budget);
    Claim claim = state.search_limit ? state.search_limit->claim() : nullptr;
    for (std::size_t i = 0; i < channels.size(); ++i)
        asio::co_spawn(
            executor,
            search_one(gathering, i, state, client, channels[i], query.kw, query.count, query.refresh, claim),
            asio::detached);
    // A search ending before this wait starts has already set the timer to
    // expire, so the wait ends at once.
    co_await gathering->done.async_wait(asio::as_tuple(asio::use_awaitable));
    // Searches left over go on unheard: no more than their share of places.
    if (claim) ConcurrencyLimit::to_background(*claim);

    std::vector<ChannelRecords> answered;
    std::size_t pending = 0;
    for (std::size_t i = 0; i < channels.size(); ++i) {
        if (!gathering->ended[i])
            ++pending;
        else if (gathering->records[i])
            answered.push_back({channels[i], gathering->records[i]});
    }
    if (pending > 0)
        spdlog::info("/api/search answered without {} of {} channels, still searched after {} ms", pending,
                     channels.size(), state.api.budget.count());
    // The answer's many small values all go at once when it is written out:
    // an arena not shared, whose values need no destructors run.
    json::monotonic_resource arena;
    const json::storage_ptr sp(&arena);
    json::object data = api_data(query, answered, state.api.picNone, sp,
                                 state.api.image_link_key ? &*state.api.image_link_key : nullptr);
    data["pending_channels"] = pending;
    co_return answer(beast_http::status::ok,
                     json::object({{"code", 0}, {"message", "success"}, {"data", std::move(data)}}, sp));
}

} // namespace chanrelay::search
