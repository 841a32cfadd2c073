// One TDLib instance as the event loop sees it: requests that complete the
// awaiting coroutine when their answer arrives, within a time limit, and the
// updates handed to whoever runs the instance.
#pragma once

#include "telegram/tdlib/bridge.hpp"
#include "telegram/tdlib/flood_gate.hpp"
#include "telegram/tdlib/loop_wait.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>

namespace chanrelay::telegram::tdlib {

// TDLib answers every request in the end: it retries flood waits of up to a
// minute and Telegram's server errors by itself, and holds a request while
// Telegram cannot be reached. This limit only frees a call that TDLib never
// answers; it is well above TDLib's own retry windows.
inline constexpr std::chrono::milliseconds default_call_limit{std::chrono::minutes(5)};

// An error TDLib answered a request with; what() is TDLib's message.
class Error : public std::runtime_error {
public:
    Error(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
    int code() const { return code_; }

private:
    int code_;
};

// Telegram asked us to wait before the next request of a method (see FloodGate).
class FloodWait : public Error {
public:
    explicit FloodWait(const std::string& message) : Error(429, message) {}
};

// A request TDLib did not answer within its time limit.
class Timeout : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Told how each call to Telegram ended: its TDLib request type, and "ok",
// "error_<code>" for an error TDLib answered, "flood_wait_refused" when a flood
// wait kept it from TDLib, or "timeout".
using CallObserver = std::function<void(std::string_view request_type, std::string_view outcome)>;

// Closed by TDLib when its last holder lets go of it; a call under way holds it.
class Instance final : public EventSink, public std::enable_shared_from_this<Instance> {
public:
    using UpdateHandler = std::function<void(const boost::json::object&)>;

    // Opens a TDLib instance working in `directory`; `on_update` sees each of
    // its updates on the loop of `executor`. Requests to Telegram pass
    // `flood_gate` first, and the errors TDLib answers reach it; `observer`
    // hears how each call ended.
    static std::shared_ptr<Instance> open(const boost::asio::any_io_executor& executor,
                                          std::shared_ptr<PrivateDirectory> directory,
                                          UpdateHandler on_update,
                                          std::shared_ptr<FloodGate> flood_gate = nullptr,
                                          CallObserver observer = nullptr);

    // Sends `request` and gives TDLib's answer. Fails with Error when TDLib
    // answers with an error or the instance has ended, with FloodWait while a
    // flood wait is in force on the request's method, and with Timeout when
    // no answer came in `limit`. A request that TDLib answers from its own
    // cache (`from_tdlib_cache`) reaches no Telegram method: no wait holds it.
    boost::asio::awaitable<boost::json::object> call(boost::json::object request,
                                                     std::chrono::milliseconds limit = default_call_limit,
                                                     bool from_tdlib_cache = false);
    // Sends `request`; its answer is ignored.
    void send(boost::json::object request);
    // Hands no more updates on and asks TDLib to close the instance.
    void close();
    // Whether we asked TDLib to close the instance.
    bool close_asked() const { return close_asked_; }
    // The instance is of no more use (Telegram ended its session): calls
    // under way and every later call fail with `reason`.
    void end(const std::string& reason);
    // Waits until TDLib has closed the instance; false when `limit` ran out.
    boost::asio::awaitable<bool> wait_closed(std::chrono::milliseconds limit);
    bool closed() const { return closed_; }
    ~Instance() override;

    void deliver(boost::json::object event) override;

private:
    struct PendingCall {
        Wakeup wakeup;
        std::optional<boost::json::object> answer;
    };

    Instance(const boost::asio::any_io_executor& executor, UpdateHandler on_update,
             std::shared_ptr<FloodGate> flood_gate, CallObserver observer)
        : executor_(executor), on_update_(std::move(on_update)), flood_gate_(std::move(flood_gate)),
          observer_(std::move(observer)) {}
    void wake_all();
    void report(std::string_view request_type, std::string_view outcome) const {
        if (observer_) observer_(request_type, outcome);
    }
    std::uint64_t stamp(boost::json::object& request);

    boost::asio::any_io_executor executor_;
    UpdateHandler on_update_;
    std::shared_ptr<FloodGate> flood_gate_;
    CallObserver observer_;
    std::optional<std::string> ended_; // why the instance is of no more use
    int client_id_ = 0;
    std::uint64_t last_extra_ = 0;
    std::unordered_map<std::uint64_t, PendingCall*> pending_;
    bool close_asked_ = false;
    bool closed_ = false;
    ChangeSignal closed_signal_;
};

} // namespace chanrelay::telegram::tdlib
