/*
 * Serves /api/search. api_search checks the query and settles the channel list, then starts one
 * detached search_one per channel, all sharing a Gathering. Each search fills its own slot with
 * records or a failure text and counts down remaining. The Gathering's timer, first set to expire
 * when the budget ends, is pulled to expire at once when the last search ends, or whenever any
 * search ends if the answer is streamed. Unstreamed, the route waits on the timer once and builds
 * one JSON answer from the channels that ended with records. Streamed, it returns a ChannelLines
 * that sends one line per ended channel, then a summary.
 */
#include "search/api_route.hpp"

#include "common/concurrency_limit.hpp"
#include "common/log.hpp"
#include "common/piece_stream.hpp"
#include "search/api_answer.hpp"
#include "search/api_query.hpp"
#include "search/channel_search.hpp"
#include "search/search_route.hpp"
#include "telegram/channel_name.hpp"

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

// The status is both the HTTP status and, for refusals, the body's code.
http::Response answer(beast_http::status status, const json::object& body) {
    http::Response response;
    response.status = status;
    response.headers.emplace_back("Content-Type", "application/json; charset=utf-8");
    response.body = json::serialize(body);
    return response;
}

http::Response refusal(std::string_view message,
                       beast_http::status status = beast_http::status::bad_request) {
    // The body's code repeats the HTTP status number, 400 by default.
    return answer(status, {{"code", static_cast<int>(status)}, {"message", message}});
}

std::string_view refusal_message(http::Refusal refusal) {
    switch (refusal) {
    case http::Refusal::malformed: return "请求无法解析 (the request is malformed)";
    case http::Refusal::control_character:
        return "参数不能含控制字符 (a parameter holds a control character)";
    case http::Refusal::host:
        return "Host 头缺失、重复或无效 (an HTTP/1.1 request needs one valid Host header)";
    case http::Refusal::method:
        return "/api/search 只接受 GET、HEAD 和 POST (method not allowed: use GET, HEAD or POST)";
    case http::Refusal::body_too_large: return "请求体超过 64 KiB (the request body is above 64 KiB)";
    case http::Refusal::headers_too_large:
        return "请求行和请求头过长 (the request line and headers are too long: send a long kw in a POST "
               "body)";
    }
    // Reached only for a value outside the enumerators the switch names.
    return "请求无法解析 (the request is malformed)";
}

// What a request and its channel searches share. The searches own it with
// the request, so one that ends after the request has answered writes into
// it harmlessly.
struct Gathering {
    explicit Gathering(const asio::any_io_executor& executor, std::size_t channels)
        : done(executor), records(channels), remaining(channels) {}
    // Works as a signal: waiters wait on it, and search_one wakes them by setting its expiry to
    // the earliest time. That cancels any pending wait, which then ends with operation_aborted;
    // the waits use as_tuple, so this error is not thrown.
    asio::steady_timer done; // expires at once when the last search ends
    std::vector<Records> records;
    // Sized from records, which must therefore stay declared before ended and failures, because
    // members are initialized in declaration order.
    std::vector<bool> ended = std::vector<bool>(records.size());
    // Searches not yet ended; it starts at the channel count and reaching zero wakes the waiter.
    std::size_t remaining;
    // The streamed form is woken by every search that ends, in the order they end.
    bool wake_on_each = false;
    // Indices in the order their searches ended, read by ChannelLines through its sent_ cursor.
    std::vector<std::size_t> end_order;
    // Each channel's exception text, used for its error line in the streamed form.
    std::vector<std::string> failures = std::vector<std::string>(records.size());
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
        // Records go by index, so the answer keeps the requested channel order whatever order the
        // searches end in.
        gathering->records[index] =
            co_await channel_records(state, client, channel, keyword, count, refresh, std::move(claim));
    } catch (const std::exception& e) {
        spdlog::error("获取消息时出错: {}", escape_for_log(e.what()));
        // The records slot keeps its default value, which the readers take as no records.
        gathering->failures[index] = e.what();
    }
    // ended and end_order are set before the wake, so a woken waiter already sees this channel.
    gathering->ended[index] = true;
    gathering->end_order.push_back(index);
    if (--gathering->remaining == 0 || gathering->wake_on_each)
        gathering->done.expires_at(asio::steady_timer::time_point::min());
}

// stream=1: one line of JSON per channel as it answers ({"channel", "total",
// "results"} with each result's "video", or {"channel", "error"}), then a
// summary line: {"code", "message", "data": {"total", "channels",
// "pending_channels", "pending", "failed"}}.
class ChannelLines final : public PieceStream {
public:
    ChannelLines(std::shared_ptr<Gathering> gathering, std::vector<std::string> channels, ApiQuery query,
                 const ApiSettings& settings, asio::steady_timer::time_point deadline, Claim claim)
        : gathering_(std::move(gathering)), channels_(std::move(channels)), query_(std::move(query)),
          settings_(settings), deadline_(deadline), claim_(std::move(claim)) {
        // The stream always needs the results array, whatever res asked, because channel_line
        // reads data["results"].
        query_.res = ResultShape::results;
    }

    // Each call sends one channel that has ended but not been sent. When every search has ended or
    // the deadline has passed, it sends the summary once and then ends the stream. Otherwise it
    // waits until a search ends or the deadline comes, whichever is first.
    asio::awaitable<std::optional<Piece>> next() override {
        for (;;) {
            if (sent_ < gathering_->end_order.size()) co_return channel_line(gathering_->end_order[sent_++]);
            if (gathering_->remaining == 0 || asio::steady_timer::clock_type::now() >= deadline_) {
                if (summary_sent_) co_return std::nullopt;
                summary_sent_ = true;
                // Searches left over go on unheard, as after an unstreamed answer.
                if (claim_) ConcurrencyLimit::to_background(*claim_);
                co_return summary_line();
            }
            // The expiry must be set back, because an earlier wake left it at the earliest time,
            // which would end this wait at once.
            gathering_->done.expires_at(deadline_);
            co_await gathering_->done.async_wait(asio::as_tuple(asio::use_awaitable));
        }
    }

private:
    Piece channel_line(std::size_t index) {
        const std::string& channel = channels_[index];
        json::object line{{"channel", channel}};
        if (const Records& records = gathering_->records[index]) {
            json::object data = api_data(query_, {{channel, records}}, settings_.picNone, {},
                                         settings_.image_link_key ? &*settings_.image_link_key : nullptr);
            for (json::value& result : data["results"].as_array()) {
                const std::string id(result.at("message_id").as_string());
                // Finds the record whose id text matches the result's message_id. It scans every
                // record for each result, so the cost grows with results times records.
                const auto video = std::any_of(records->begin(), records->end(), [&](const auto& record) {
                    return std::to_string(record.id) == id && record.video;
                });
                result.as_object()["video"] = video;
            }
            // total_ adds up the totals of the channels sent so far, for the summary.
            total_ += data["total"].as_uint64();
            line["total"] = data["total"];
            line["results"] = std::move(data["results"]);
        } else {
            // A channel that ended without records is counted as failed and carries its exception
            // text.
            failed_.emplace_back(channel);
            line["error"] = gathering_->failures[index];
        }
        return json::serialize(line) + "\n";
    }

    // pending names, in requested order, the channels whose searches had not ended when the
    // summary was made. With 5 channels, 4 of them ended and one of those failed, the summary
    // gives channels 5, pending_channels 1 and one name in failed.
    Piece summary_line() {
        json::array pending;
        for (std::size_t i = 0; i < channels_.size(); ++i)
            if (!gathering_->ended[i]) pending.emplace_back(channels_[i]);
        json::object data{{"total", total_},
                          {"channels", channels_.size()},
                          {"pending_channels", pending.size()},
                          {"pending", std::move(pending)},
                          {"failed", std::move(failed_)}};
        return json::serialize(json::object{{"code", 0}, {"message", "success"}, {"data", std::move(data)}}) +
               "\n";
    }

    std::shared_ptr<Gathering> gathering_;
    std::vector<std::string> channels_;
    ApiQuery query_;
    // Held by reference, so the ApiSettings must outlive the stream.
    const ApiSettings& settings_;
    asio::steady_timer::time_point deadline_;
    // Null when the state has no search limit; the same claim the searches share.
    Claim claim_;
    std::size_t sent_ = 0;
    std::uint64_t total_ = 0;
    json::array failed_;
    bool summary_sent_ = false;
};

} // namespace

asio::awaitable<http::Response> api_search(const telegram::PublishedClient& clientStatic, SearchState& state,
                                           const http::Request& request) {
    // A body of no declared type is read as JSON too.
    if (auto type = request.media_type(); request.method == "POST" && type && *type != "application/json")
        co_return refusal("请求体须是 JSON (Content-Type must be application/json, not " + *type + ")",
                          beast_http::status::unsupported_media_type);
    ApiQuery query;
    try {
        query = read_api_query(request);
    } catch (const ApiQueryError& error) { co_return refusal(error.what()); }
    if (query.kw.empty()) co_return refusal("关键词不能为空");
    // The default list is the operator's: each channel once already, and not bounded.
    const std::vector<std::string> channels =
        query.channels.empty() ? state.api.default_channels : telegram::distinct_channels(query.channels);
    if (!query.channels.empty() && channels.size() > state.max_channels)
        co_return refusal(too_many_channels(channels.size(), state.max_channels));
    auto client = clientStatic;
    // Only named channels go through refuse_new_names, and only when there is a client; the
    // default list is never checked here.
    if (client && !query.channels.empty())
        if (auto refused = refuse_new_names(state, request, channels, [](std::string_view message) {
                return answer(beast_http::status::too_many_requests, {{"code", 429}, {"message", message}});
            }))
            co_return std::move(*refused);
    // Reached when no channels were named and the default list is empty.
    if (channels.empty())
        co_return refusal(
            "未配置默认频道，请在请求中给出 channels (no channels are configured: start the service "
            "with --channels or --channels-file, or name channels in the request)");
    spdlog::info("开始处理请求: channelUsernames={}, keyword={}", format_channel_list(channels),
                 escape_for_log(query.kw));

    auto executor = co_await asio::this_coro::executor;
    auto gathering = std::make_shared<Gathering>(executor, channels.size());
    // The budget starts before any search is spawned.
    gathering->done.expires_after(state.api.budget);
    // One claim for the whole request, shared by every search and by the stream.
    Claim claim = state.search_limit ? state.search_limit->claim() : nullptr;
    // Read before any search starts, while the expiry is still the budget's end and not yet the
    // earliest time a search sets.
    const auto deadline = gathering->done.expiry();
    // Only exactly "1" streams the answer.
    const bool streamed = request.param("stream") == "1";
    gathering->wake_on_each = streamed;
    // Each detached search holds the Gathering, so it lives until both the last search and the
    // stream or this route have let go of it.
    for (std::size_t i = 0; i < channels.size(); ++i)
        asio::co_spawn(
            executor,
            search_one(gathering, i, state, client, channels[i], query.kw, query.count, query.refresh, claim),
            asio::detached);
    if (streamed) {
        http::Response response;
        response.headers = {{"Content-Type", "application/x-ndjson; charset=utf-8"},
                            {"Cache-Control", "no-store"}};
        response.stream =
            std::make_shared<ChannelLines>(gathering, channels, std::move(query), state.api, deadline, claim);
        co_return response;
    }
    // A search ending before this wait starts has already set the timer to
    // expire, so the wait ends at once.
    co_await gathering->done.async_wait(asio::as_tuple(asio::use_awaitable));
    // Searches left over go on unheard: no more than their share of places.
    if (claim) ConcurrencyLimit::to_background(*claim);

    // Failed channels are neither answered nor pending; answered keeps the requested order.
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
    // The arena must outlive data and the answer built in it; answer serializes before returning,
    // so the values are written out before the arena goes.
    const json::storage_ptr sp(&arena);
    json::object data = api_data(query, answered, state.api.picNone, sp,
                                 state.api.image_link_key ? &*state.api.image_link_key : nullptr);
    // Added after api_data, so pending_channels is there whatever res asked.
    data["pending_channels"] = pending;
    co_return answer(beast_http::status::ok,
                     json::object({{"code", 0}, {"message", "success"}, {"data", std::move(data)}}, sp));
}

asio::awaitable<http::Response> api_refusal(const http::Request& request) {
    // A request with no recorded refusal is answered as malformed.
    const auto refused = request.refusal.value_or(http::Refusal::malformed);
    co_return refusal(refusal_message(refused), http::refusal_status(refused));
}

} // namespace chanrelay::search
