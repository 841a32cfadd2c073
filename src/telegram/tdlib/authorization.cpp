/*
 * Drives a TDLib instance through sign-in by following the authorization states its updates
 * report. on_update stores each state, counts it in changes_ and wakes whatever waits on changed_,
 * and the flows wait on that counter rather than on particular states. The console flow asks for
 * what the current state needs, sends the answer, then waits for any new state before asking
 * again; a rejected answer is reported and asked again. The QR flow requests a link once, records
 * the link handed out, then waits until the state shows sign-in, a password, a renewed link or a
 * dead end.
 */
#include "telegram/tdlib/authorization.hpp"

#include "telegram/tdlib/requests.hpp"

#include <fmt/format.h>

#include <stdexcept>

namespace chanrelay::telegram::tdlib {

namespace json = boost::json;
using namespace authorization;

namespace {

// Turns a state the flows cannot answer into an error that says why: a QR sign-in already pending,
// a demanded Premium purchase, an ending instance, or else just the state's name.
std::runtime_error cannot_go_on(const AuthorizationState& state) {
    if (std::holds_alternative<WaitOtherDevice>(state))
        return std::runtime_error("a QR sign-in is pending; confirm it on a signed-in device");
    if (const auto* other = std::get_if<Other>(&state);
        other && other->type == "authorizationStateWaitPremiumPurchase")
        return std::runtime_error("Telegram asks for a Premium purchase before this number can sign in");
    if (is_ending(state)) return std::runtime_error("the Telegram client has closed");
    return std::runtime_error(fmt::format("the sign-in cannot go on from TDLib's state {}", name_of(state)));
}

// What the console asks for in a state where TDLib waits for one answer.
struct Question {
    std::string prompt;
    bool hidden;
    json::object (*request)(const std::string& answer);
};

// Each state that waits on a single answer maps to its prompt, whether the answer is read hidden,
// and the request that carries it; any other state, WaitRegistration included (ask_user handles it
// first), throws cannot_go_on.
Question question_for(const AuthorizationState& state) {
    return std::visit(
        Overloaded{
            [](const WaitPhoneNumber&) {
                return Question{"Enter your phone number in international format (e.g. +15550000000): ",
                                false, &requests::set_authentication_phone_number};
            },
            [](const WaitCode&) {
                return Question{"Enter the login code Telegram sent you: ", false,
                                &requests::check_authentication_code};
            },
            [](const WaitPassword& wait) {
                return Question{
                    wait.hint.empty()
                        ? std::string("Enter your two-step verification password: ")
                        : fmt::format("Enter your two-step verification password (hint: {}): ", wait.hint),
                    true, &requests::check_authentication_password};
            },
            [](const WaitEmailAddress&) {
                return Question{"Enter an email address to receive login codes: ", false,
                                &requests::set_authentication_email_address};
            },
            [](const WaitEmailCode&) {
                return Question{"Enter the code Telegram sent to your email address: ", false,
                                &requests::check_authentication_email_code};
            },
            [&state](const auto&) -> Question { throw cannot_go_on(state); },
        },
        state);
}

} // namespace

// Counting every update, rather than comparing states, lets a waiter notice a change even when the
// new state is of the same kind as the old one.
void Authorization::on_update(AuthorizationState state) {
    state_ = std::move(state);
    ++changes_;
    changed_.notify();
}

// This counts as a change too, so pending waits wake; wait_past does not take UnknownAuthorization
// as having moved on.
void Authorization::reset() { on_update(UnknownAuthorization{}); }

Task<bool> Authorization::wait_until(std::function<bool(const AuthorizationState&)> done,
                                     Clock::time_point deadline) {
    const std::function<bool()> reached = [this, &done] { return done(state_); };
    bool passed = co_await changed_.wait_for(reached, deadline);
    co_return passed;
}

Task<std::string> Authorization::ask(const std::string& prompt, bool hidden) {
    auto line = co_await console_.ask(prompt, hidden);
    // An empty result means standard input has closed; asking again could never succeed, so the
    // sign-in fails here.
    if (!line) throw std::runtime_error("standard input ended before the sign-in was complete");
    co_return *line;
}

Task<json::object> Authorization::ask_user() {
    // Registration needs two answers, so it is handled before the one-question table.
    if (std::holds_alternative<WaitRegistration>(state_)) {
        console_.say("This phone number has no Telegram account yet; one will be made for it.");
        const std::string first_prompt = "Enter the first name for the account: ";
        const std::string last_prompt = "Enter the last name (may be empty): ";
        std::string first_name = co_await ask(first_prompt, false);
        std::string last_name = co_await ask(last_prompt, false);
        co_return requests::register_user(first_name, last_name);
    }
    const Question question = question_for(state_);
    std::string answer = co_await ask(question.prompt, question.hidden);
    co_return question.request(answer);
}

Task<void> Authorization::console_sign_in(Instance& instance) {
    while (!signed_in()) {
        json::object request = co_await ask_user();
        // Taken after the answer is read but before the call, so a new state that arrives while
        // the call is in flight still counts: with changes_ at 4 here, an update that makes it 5
        // before the response lets moved_on hold at once.
        std::uint64_t seen = changes_;
        try {
            [[maybe_unused]] json::object accepted = co_await instance.call(std::move(request), call_limit_);
        } catch (const Error& error) {
            // A rejected answer leaves the state as it was, so the next pass asks the same
            // question.
            console_.say(fmt::format("Telegram did not accept that: {}. Please try again.", error.what()));
            continue;
        }
        const std::function<bool()> moved_on = [this, seen] { return changes_ != seen; };
        bool changed = co_await changed_.wait_for(moved_on, Clock::now() + call_limit_);
        // Without a new state the loop would ask again from a stale state, so an accepted answer
        // must be followed by one within call_limit_.
        if (!changed) throw Timeout("Telegram did not move the sign-in on after accepting the answer");
    }
}

Task<std::string> Authorization::begin_qr_sign_in(Instance& instance) {
    if (signed_in()) throw std::runtime_error("the account is signed in already");
    // A link is requested only from WaitPhoneNumber; if the state is already WaitOtherDevice, its
    // current link is handed out again with no new request.
    if (std::holds_alternative<WaitPhoneNumber>(state_)) {
        json::object request = requests::request_qr_code_authentication();
        [[maybe_unused]] json::object asked = co_await instance.call(std::move(request), call_limit_);
        bool moved_on = co_await wait_past<WaitPhoneNumber>(Clock::now() + call_limit_);
        if (!moved_on) throw Timeout("TDLib gave no QR link after the QR sign-in was asked for");
    }
    const auto* waiting = std::get_if<WaitOtherDevice>(&state_);
    if (!waiting) throw cannot_go_on(state_);
    // Kept so that wait_qr_sign_in can tell a renewed link from the one the caller is showing.
    handed_qr_link_ = waiting->link;
    co_return *handed_qr_link_;
}

Task<QrOutcome> Authorization::wait_qr_sign_in(std::chrono::milliseconds limit) {
    if (!handed_qr_link_) throw std::runtime_error("no QR sign-in has begun");
    // Fixed once, so wakeups for changes that settle nothing do not stretch the whole wait beyond
    // limit.
    auto deadline = Clock::now() + limit;
    for (;;) {
        // What each state means for a QR code handed out: confirmed, a
        // password still to ask, renewed, or still pending.
        std::optional<QrOutcome> outcome = std::visit(
            Overloaded{
                [](const Ready&) -> std::optional<QrOutcome> { return QrOutcome::signed_in; },
                [](const WaitPassword&) -> std::optional<QrOutcome> { return QrOutcome::password_needed; },
                [this](const WaitOtherDevice& waiting) -> std::optional<QrOutcome> {
                    // A different link means the shown QR code is stale; the caller has to begin
                    // again to get the new one.
                    if (waiting.link != *handed_qr_link_)
                        throw std::runtime_error("Telegram renewed the QR code");
                    return std::nullopt;
                },
                [this](const auto&) -> std::optional<QrOutcome> { throw cannot_go_on(state_); },
            },
            state_);
        if (outcome) co_return *outcome;
        std::uint64_t seen = changes_;
        const std::function<bool()> changed = [this, seen] { return changes_ != seen; };
        bool confirmed_or_renewed = co_await changed_.wait_for(changed, deadline);
        if (!confirmed_or_renewed)
            throw std::runtime_error(
                fmt::format("the QR code was not confirmed within {:g} s", limit.count() / 1000.0));
    }
}

} // namespace chanrelay::telegram::tdlib
