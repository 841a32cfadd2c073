#include "telegram/tdlib/authorization.hpp"

#include "telegram/tdlib/json_fields.hpp"
#include "telegram/tdlib/requests.hpp"

#include <fmt/format.h>

#include <functional>
#include <stdexcept>

namespace chanrelay::telegram::tdlib {

namespace json = boost::json;

namespace {
constexpr std::string_view ready = "authorizationStateReady";
constexpr std::string_view wait_phone_number = "authorizationStateWaitPhoneNumber";
constexpr std::string_view wait_code = "authorizationStateWaitCode";
constexpr std::string_view wait_password = "authorizationStateWaitPassword";
constexpr std::string_view wait_registration = "authorizationStateWaitRegistration";
constexpr std::string_view wait_email_address = "authorizationStateWaitEmailAddress";
constexpr std::string_view wait_email_code = "authorizationStateWaitEmailCode";
constexpr std::string_view wait_other_device = "authorizationStateWaitOtherDeviceConfirmation";

std::runtime_error cannot_go_on(std::string_view state) {
    if (state == wait_other_device)
        return std::runtime_error("a QR sign-in is pending; confirm it on a signed-in device");
    if (state == "authorizationStateWaitPremiumPurchase")
        return std::runtime_error("Telegram asks for a Premium purchase before this number can sign in");
    if (state == "authorizationStateLoggingOut" || state == "authorizationStateClosing" ||
        state == "authorizationStateClosed")
        return std::runtime_error("the Telegram client has closed");
    return std::runtime_error(fmt::format("the sign-in cannot go on from TDLib's state {}", state));
}

// What the console asks for in a state where TDLib waits for one answer.
struct Question {
    std::string prompt;
    bool hidden;
    json::object (*request)(const std::string& answer);
};

Question question_for(const json::object& state) {
    std::string_view type = type_of(state);
    if (type == wait_phone_number)
        return {"Enter your phone number in international format (e.g. +15550000000): ", false,
                &requests::set_authentication_phone_number};
    if (type == wait_code)
        return {"Enter the login code Telegram sent you: ", false, &requests::check_authentication_code};
    if (type == wait_password) {
        std::string_view hint = string_field(state, "password_hint");
        return {hint.empty() ? std::string("Enter your two-step verification password: ")
                             : fmt::format("Enter your two-step verification password (hint: {}): ", hint),
                true, &requests::check_authentication_password};
    }
    if (type == wait_email_address)
        return {"Enter an email address to receive login codes: ", false,
                &requests::set_authentication_email_address};
    if (type == wait_email_code)
        return {"Enter the code Telegram sent to your email address: ", false,
                &requests::check_authentication_email_code};
    throw cannot_go_on(type);
}
} // namespace

void Authorization::on_update(const json::object& update) {
    const json::object* state = object_field(update, "authorization_state");
    if (!state) return;
    state_ = *state;
    ++changes_;
    changed_.notify();
}

void Authorization::reset() {
    state_.clear();
    ++changes_;
    changed_.notify();
}

std::string_view Authorization::state() const { return type_of(state_); }

Task<bool> Authorization::wait_past(std::string_view state, Clock::time_point deadline) {
    const std::function<bool()> past = [this, state] {
        return !this->state().empty() && this->state() != state;
    };
    bool passed = co_await changed_.wait_for(past, deadline);
    co_return passed;
}

Task<std::string> Authorization::ask(const std::string& prompt, bool hidden) {
    auto line = co_await console_.ask(prompt, hidden);
    if (!line) throw std::runtime_error("standard input ended before the sign-in was complete");
    co_return *line;
}

Task<json::object> Authorization::ask_user() {
    if (state() == wait_registration) {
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
    while (state() != ready) {
        json::object request = co_await ask_user();
        std::uint64_t seen = changes_;
        try {
            [[maybe_unused]] json::object accepted = co_await instance.call(std::move(request), call_limit_);
        } catch (const Error& error) {
            console_.say(fmt::format("Telegram did not accept that: {}. Please try again.", error.what()));
            continue;
        }
        const std::function<bool()> moved_on = [this, seen] { return changes_ != seen; };
        bool changed = co_await changed_.wait_for(moved_on, Clock::now() + call_limit_);
        if (!changed) throw Timeout("Telegram did not move the sign-in on after accepting the answer");
    }
}

std::string Authorization::qr_link() const { return std::string(string_field(state_, "link")); }

Task<std::string> Authorization::begin_qr_sign_in(Instance& instance) {
    if (state() == ready) throw std::runtime_error("the account is signed in already");
    if (state() == wait_phone_number) {
        json::object request = requests::request_qr_code_authentication();
        [[maybe_unused]] json::object asked = co_await instance.call(std::move(request), call_limit_);
        bool moved_on = co_await wait_past(wait_phone_number, Clock::now() + call_limit_);
        if (!moved_on) throw Timeout("TDLib gave no QR link after the QR sign-in was asked for");
    }
    if (state() != wait_other_device) throw cannot_go_on(state());
    handed_qr_link_ = qr_link();
    co_return *handed_qr_link_;
}

Task<QrOutcome> Authorization::wait_qr_sign_in(std::chrono::milliseconds limit) {
    if (!handed_qr_link_) throw std::runtime_error("no QR sign-in has begun");
    auto deadline = Clock::now() + limit;
    for (;;) {
        std::string_view state = this->state();
        if (state == ready) co_return QrOutcome::signed_in;
        if (state == wait_password) co_return QrOutcome::password_needed;
        if (state != wait_other_device) throw cannot_go_on(state);
        if (qr_link() != *handed_qr_link_) throw std::runtime_error("Telegram renewed the QR code");
        std::uint64_t seen = changes_;
        const std::function<bool()> changed = [this, seen] { return changes_ != seen; };
        bool confirmed_or_renewed = co_await changed_.wait_for(changed, deadline);
        if (!confirmed_or_renewed)
            throw std::runtime_error(
                fmt::format("the QR code was not confirmed within {:g} s", limit.count() / 1000.0));
    }
}

} // namespace chanrelay::telegram::tdlib
