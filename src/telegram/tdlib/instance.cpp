/*
 * Each `Instance` is a client registered with the shared `Bridge`. `call` stamps a request with a
 * fresh "@extra", records a pointer to a `PendingCall` on its own coroutine frame in `pending_`,
 * sends the request and sleeps until it is answered, woken early, or out of time. `deliver` routes
 * answers to their pending call by "@extra" and passes every other event to `on_update_`. `end`
 * and TDLib's close announcement wake all waiters, which then throw instead of returning an
 * answer.
 */
#include "telegram/tdlib/instance.hpp"

#include "telegram/tdlib/json_fields.hpp"
#include "telegram/tdlib/requests.hpp"

#include <fmt/format.h>

#include <functional>

namespace chanrelay::telegram::tdlib {

namespace asio = boost::asio;
namespace json = boost::json;

std::shared_ptr<Instance> Instance::open(const asio::any_io_executor& executor,
                                         std::shared_ptr<PrivateDirectory> directory, UpdateHandler on_update,
                                         std::shared_ptr<FloodGate> flood_gate, CallObserver observer) {
    std::shared_ptr<Instance> instance(
        new Instance(executor, std::move(on_update), std::move(flood_gate), std::move(observer)));
    // The bridge gets the shared pointer, through which events are delivered to this instance.
    instance->client_id_ = Bridge::shared().open(executor, instance, std::move(directory));
    return instance;
}

// Extras count up from 1 per instance, so each answer matches one request.
std::uint64_t Instance::stamp(json::object& request) {
    std::uint64_t extra = ++last_extra_;
    request["@extra"] = extra;
    return extra;
}

Instance::~Instance() { close(); }

asio::awaitable<json::object> Instance::call(json::object request, std::chrono::milliseconds limit,
                                             bool from_tdlib_cache) {
    auto self = shared_from_this();
    std::string type(type_of(request));
    // `ended_` is checked before `closed_`, so a client ended with a reason reports 401 with that
    // reason.
    if (ended_) throw Error(401, *ended_);
    if (closed_) throw Error(500, "the Telegram client has closed");
    // Answers from TDLib's cache do not reach Telegram, so they skip the flood gate.
    if (flood_gate_ && !from_tdlib_cache) {
        try {
            flood_gate_->check(type);
        } catch (const FloodWait&) {
            report(type, "flood_wait_refused");
            throw;
        }
    }
    std::uint64_t extra = stamp(request);
    // `pending_` holds only a pointer to this frame's `PendingCall`. `Forget` erases it on every
    // exit, exceptions included, so `deliver` never writes into a finished frame.
    PendingCall pending{Wakeup(executor_), std::nullopt};
    pending_.emplace(extra, &pending);
    struct Forget {
        std::unordered_map<std::uint64_t, PendingCall*>& pending;
        std::uint64_t extra;
        ~Forget() { pending.erase(extra); }
    } forget{pending_, extra};

    Bridge::shared().send(client_id_, request);
    // A false result means the limit passed with no wake.
    bool answered = co_await pending.wakeup.wait_until(Clock::now() + limit);
    if (!answered) {
        report(type, "timeout");
        throw Timeout(fmt::format("Telegram did not answer {} within {:g} s", type, limit.count() / 1000.0));
    }
    if (ended_) throw Error(401, *ended_);
    // Woken with no answer means the close announcement woke every waiter.
    if (!pending.answer) throw Error(500, "the Telegram client has closed");
    json::object& answer = *pending.answer;
    if (type_of(answer) == "error") {
        Error error(static_cast<int>(integer_field(answer, "code")),
                    std::string(string_field(answer, "message")));
        // The flood gate sees the error before it is thrown, so later calls of the method can be
        // refused.
        if (flood_gate_) flood_gate_->note(type, error);
        report(type, fmt::format("error_{}", error.code()));
        throw error;
    }
    report(type, "ok");
    co_return std::move(answer);
}

void Instance::send(json::object request) {
    // Its extra is never put in `pending_`, so `deliver` drops the answer.
    stamp(request); // so that its answer is not taken for an update
    Bridge::shared().send(client_id_, request);
}

void Instance::close() {
    // Updates stop at once, even when the client has already closed. The close request is sent at
    // most once.
    on_update_ = nullptr;
    if (closed_ || close_asked_) return;
    close_asked_ = true;
    Bridge::shared().send(client_id_, requests::close());
}

void Instance::end(const std::string& reason) {
    // Only the first reason is kept.
    if (ended_) return;
    ended_ = reason;
    wake_all();
}

void Instance::wake_all() {
    for (auto& [extra, pending] : pending_)
        pending->wakeup.wake();
}

asio::awaitable<bool> Instance::wait_closed(std::chrono::milliseconds limit) {
    auto self = shared_from_this();
    const std::function<bool()> has_closed = [this] { return closed_; };
    bool closed = co_await closed_signal_.wait_for(has_closed, Clock::now() + limit);
    co_return closed;
}

void Instance::deliver(json::object event) {
    if (const json::value* extra = event.if_contains("@extra")) {
        // A non-numeric "@extra" event is dropped, not treated as an update.
        if (!extra->is_number()) return;
        auto it = pending_.find(extra->to_number<std::uint64_t>());
        if (it == pending_.end()) return; // given up on, or sent without waiting
        it->second->answer = std::move(event);
        it->second->wakeup.wake();
        return;
    }
    // The close announcement still reaches `on_update_` if a handler is set.
    if (announces_close(event)) {
        closed_ = true;
        wake_all(); // no answer will come
        closed_signal_.notify();
    }
    if (on_update_) on_update_(event);
}

} // namespace chanrelay::telegram::tdlib
