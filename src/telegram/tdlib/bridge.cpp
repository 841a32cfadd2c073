#include "telegram/tdlib/bridge.hpp"

#include "common/log.hpp"
#include "common/utf8.hpp"
#include "telegram/tdlib/json_fields.hpp"
#include "telegram/tdlib/requests.hpp"
#include "telegram/tdlib/states.hpp"
#include "telegram/tdlib/tdjson_api.hpp"

#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

namespace chanrelay::telegram::tdlib {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

// TDLib's own log: errors only (its warnings are routine network chatter),
// never written raw anywhere; fatal lines precede TDLib ending the process.
constexpr int tdlib_log_verbosity = 1;

void log_tdlib_line(int verbosity_level, const char* message) {
    std::string_view text(message);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.remove_suffix(1);
    if (verbosity_level <= 0)
        spdlog::error("TDLib: {}", escape_for_log(text));
    else
        spdlog::warn("TDLib: {}", escape_for_log(text));
}

std::optional<json::object> parse_event(const char* text) {
    boost::system::error_code error;
    json::value value = json::parse(text, error);
    if (error || !value.is_object()) {
        spdlog::warn("TDLib sent something that is not a JSON object: {}", error.message());
        return std::nullopt;
    }
    return std::move(value.as_object());
}

std::string close_request() { return json::serialize(requests::close()); }

// How long the instances of a loop that ends get to close. TDLib flushes its
// databases first, which a slow or busy disk may stretch to many seconds.
constexpr std::chrono::seconds close_limit{60};

std::optional<int> client_id_of(const json::object& event) {
    const json::value* id = event.if_contains("@client_id");
    if (!id || !id->is_int64()) return std::nullopt;
    return static_cast<int>(id->as_int64());
}

} // namespace

bool announces_close(const json::object& event) {
    if (type_of(event) != "updateAuthorizationState") return false;
    const json::object* state = object_field(event, "authorization_state");
    return state && std::holds_alternative<authorization::Closed>(parse_authorization_state(*state));
}

// Tells the bridge when a loop is destroyed, so that nothing is posted to it
// afterwards.
class LoopWatch : public asio::execution_context::service {
public:
    inline static asio::execution_context::id id;
    explicit LoopWatch(asio::execution_context& context) : service(context) {}

private:
    void shutdown() override { Bridge::shared().forget_loop(this); }
};

Bridge& Bridge::shared() {
    static Bridge* bridge = new Bridge; // shut down by the exit hook, never destroyed
    return *bridge;
}

Bridge::Bridge() {
    execute(requests::set_log_stream_empty());
    execute(requests::set_log_verbosity_level(tdlib_log_verbosity));
    td_set_log_message_callback(tdlib_log_verbosity, &log_tdlib_line);
    receiver_ = std::thread([this] { receive_loop(); });
}

json::object Bridge::execute(const json::object& request) {
    const char* answer = td_execute(json::serialize(request).c_str());
    if (!answer)
        throw std::runtime_error("TDLib cannot run " + json::serialize(request.at("@type")) + " at once");
    auto event = parse_event(answer);
    if (!event) throw std::runtime_error("TDLib answered in a form it does not document");
    return std::move(*event);
}

int Bridge::open(const asio::any_io_executor& executor, std::weak_ptr<EventSink> sink,
                 std::shared_ptr<PrivateDirectory> directory) {
    const LoopWatch* loop = &asio::use_service<LoopWatch>(asio::query(executor, asio::execution::context));
    std::lock_guard lock(mutex_);
    if (shut_down_) throw std::runtime_error("the service is shutting down");
    int client_id = td_create_client_id();
    // Registered after TDLib has set itself up, so that it runs before TDLib's
    // own teardown at exit, while receiving still works. A quick exit tears
    // nothing down: TDLib's threads, which may not outlive its teardown, stay
    // as they are, and only the directories go.
    std::call_once(exit_hook_, [] {
        std::atexit([] { Bridge::shared().shut_down(); });
        std::at_quick_exit([] { PrivateDirectory::remove_remaining(); });
    });
    entries_[client_id] =
        Entry{Route{asio::prefer(executor, asio::execution::outstanding_work.tracked), std::move(sink), loop},
              std::move(directory)};
    return client_id;
}

void Bridge::send(int client_id, const json::object& request) {
    std::string text = json::serialize(request);
    // TDLib cannot parse such a request, nor tell which request it was; it
    // would never answer it.
    if (!is_valid_utf8(text))
        throw std::invalid_argument("the request to Telegram holds text that is not valid UTF-8");
    std::lock_guard lock(mutex_);
    if (!shut_down_) td_send(client_id, text.c_str());
}

void Bridge::receive_loop() {
    while (!stopping_.load()) {
        const char* text = td_receive(0.25);
        if (!text) continue;
        if (auto event = parse_event(text)) dispatch(std::move(*event));
    }
}

void Bridge::dispatch(json::object event) {
    auto client_id = client_id_of(event);
    if (!client_id) return;
    bool closed = announces_close(event);
    std::lock_guard lock(mutex_);
    auto it = entries_.find(*client_id);
    if (it == entries_.end()) return;
    if (const auto& route = it->second.route) {
        asio::post(route->executor, [sink = route->sink, event = std::move(event)]() mutable {
            if (auto receiver = sink.lock()) receiver->deliver(std::move(event));
        });
    }
    if (closed) {
        // The directory goes (when nobody else holds it) before the loop's work
        // count drops, and the loop cannot go before that: both under the lock.
        entries_.erase(it);
        closed_.notify_all();
    }
}

void Bridge::forget_loop(const LoopWatch* loop) {
    std::vector<Route> detached; // let go of once the lock is released
    std::unique_lock lock(mutex_);
    std::vector<int> closing;
    for (auto& [client_id, entry] : entries_) {
        if (!entry.route || entry.route->loop != loop) continue;
        detached.push_back(std::move(*entry.route));
        entry.route.reset();
        closing.push_back(client_id);
        td_send(client_id, close_request().c_str());
    }
    // Nobody can use these instances any more. TDLib closes them before the
    // process goes on, perhaps to its end: TDLib must not be closing an
    // instance while the process exits.
    auto all_closed = [&] {
        return std::none_of(closing.begin(), closing.end(), [&](int id) { return entries_.contains(id); });
    };
    if (stopping_ || all_closed()) return;
    spdlog::info("waiting up to {} s for TDLib to close {} Telegram client(s)", close_limit.count(),
                 closing.size());
    if (!closed_.wait_for(lock, close_limit, all_closed))
        spdlog::warn("TDLib did not close its Telegram clients within {} s; going on without them",
                     close_limit.count());
}

// At exit TDLib may already have torn down part of itself, so nothing is
// asked of it any more: the receiving thread stops and the directories go.
void Bridge::shut_down() {
    stopping_ = true;
    if (receiver_.joinable()) receiver_.join();
    {
        std::lock_guard lock(mutex_);
        entries_.clear();
        shut_down_ = true;
    }
    PrivateDirectory::remove_remaining();
}

} // namespace chanrelay::telegram::tdlib
