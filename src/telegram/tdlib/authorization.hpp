// The sign-in state of a TDLib instance as its updates report it, and the
// sign-in flows that move it on: the console sign-in (TDLib asks, we prompt
// in English, wrong input is asked again) and the QR sign-in.
#pragma once

#include "telegram/client.hpp"
#include "telegram/tdlib/console.hpp"
#include "telegram/tdlib/instance.hpp"
#include "telegram/tdlib/loop_wait.hpp"
#include "telegram/tdlib/states.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace chanrelay::telegram::tdlib {

class Authorization {
public:
    Authorization(Console console, std::chrono::milliseconds call_limit)
        : console_(console), call_limit_(call_limit) {}

    void on_update(AuthorizationState state);
    // Forgets the state, for a new instance that has yet to tell its own.
    void reset();
    const AuthorizationState& state() const { return state_; }
    bool signed_in() const { return std::holds_alternative<authorization::Ready>(state_); }
    // Waits until TDLib has told a state other than `State`; false when the
    // deadline came first.
    template <typename State> Task<bool> wait_past(Clock::time_point deadline) {
        return wait_until(
            [](const AuthorizationState& state) {
                return !std::holds_alternative<UnknownAuthorization>(state) &&
                       !std::holds_alternative<State>(state);
            },
            deadline);
    }

    Task<void> console_sign_in(Instance& instance);
    // The link a QR code must carry: a new QR sign-in's, or the one TDLib
    // renewed since the last call.
    Task<std::string> begin_qr_sign_in(Instance& instance);
    // Fails when `limit` runs out, and as soon as TDLib renews the link that
    // begin_qr_sign_in gave.
    Task<QrOutcome> wait_qr_sign_in(std::chrono::milliseconds limit);

private:
    Task<bool> wait_until(std::function<bool(const AuthorizationState&)> done, Clock::time_point deadline);
    // The request for what the state asks for, with the user's answers.
    Task<boost::json::object> ask_user();
    Task<std::string> ask(const std::string& prompt, bool hidden = false);

    Console console_;
    std::chrono::milliseconds call_limit_;
    AuthorizationState state_;
    std::uint64_t changes_ = 0;
    ChangeSignal changed_;
    std::optional<std::string> handed_qr_link_;
};

} // namespace chanrelay::telegram::tdlib
