/*
 * Requests are mapped to Telegram methods through a fixed table of TDLib request types. Each
 * method keeps in `until_` the time its flood wait ends. `note` starts or extends that time from a
 * "retry after N" error, and `check` then throws `FloodWait` for the method's requests until the
 * time passes. Types outside the table, which TDLib answers locally, are never gated.
 */
#include "telegram/tdlib/flood_gate.hpp"

#include "telegram/tdlib/instance.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <charconv>
#include <utility>

namespace chanrelay::telegram::tdlib {

namespace {

constexpr int too_many_requests = 429;

// The requests that TDLib cannot answer without asking Telegram, by method.
constexpr std::array<std::pair<std::string_view, Method>, 6> remote_requests = {{
    {"searchPublicChat", Method::resolve},
    {"searchChatMessages", Method::search},
    {"getMessage", Method::message},
    {"getMessages", Method::message},
    {"downloadFile", Method::download},
    {"getChatHistory", Method::history},
}};

// Rounded up and at least 1: 0.2 s left reads "1 s", never "0 s".
long long seconds_until(Clock::time_point until, Clock::time_point now) {
    auto left = std::chrono::ceil<std::chrono::seconds>(until - now).count();
    return std::max<long long>(left, 1);
}

std::size_t slot(Method method) { return static_cast<std::size_t>(method); }

} // namespace

// A linear search over six entries; any unlisted type gives nothing.
std::optional<Method> method_of(std::string_view request_type) {
    for (const auto& [type, method] : remote_requests)
        if (type == request_type) return method;
    return std::nullopt;
}

// For "Too Many Requests: retry after 30" this gives 30. `from_chars` stops at the first
// non-digit, so "retry after 30s" also gives 30. A second space, a missing number, or "-5" gives
// nothing.
std::optional<long long> retry_after_seconds(std::string_view message) {
    constexpr std::string_view marker = "retry after ";
    auto at = message.find(marker);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view digits = message.substr(at + marker.size());
    long long seconds = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), seconds);
    if (error != std::errc() || end == digits.data() || seconds < 0) return std::nullopt;
    return seconds;
}

void FloodGate::check(std::string_view request_type, Clock::time_point now) const {
    auto method = method_of(request_type);
    if (!method) return;
    Clock::time_point until = until_[slot(*method)];
    // A value-initialised `until_` entry is the clock's epoch, so every method starts open.
    if (now >= until) return;
    throw FloodWait(
        fmt::format("Telegram asks to wait {} s before the next request", seconds_until(until, now)));
}

void FloodGate::note(std::string_view request_type, const Error& error, Clock::time_point now) {
    auto method = method_of(request_type);
    if (!method) return;
    // A download's 429 reaches us, if at all, recoded as 400 (see the header).
    if (error.code() != too_many_requests && !(*method == Method::download && error.code() == 400)) return;
    auto seconds = retry_after_seconds(error.what());
    if (!seconds) return;
    Clock::time_point& until = until_[slot(*method)];
    auto end = now + std::chrono::seconds(*seconds);
    // A wait is only ever prolonged: a shorter wait noted during a longer one is ignored.
    if (end <= until) return;
    // The warning is logged only when no wait was already in force, so prolonging a wait logs
    // nothing.
    if (now >= until)
        spdlog::warn(
            "{}Telegram asks this account to wait {} s (a flood wait); {} requests to Telegram fail at "
            "once until then",
            log_prefix_, *seconds, name_of(*method));
    until = end;
}

std::optional<Clock::time_point> FloodGate::until(Method method, Clock::time_point now) const {
    Clock::time_point until = until_[slot(method)];
    if (now >= until) return std::nullopt;
    return until;
}

} // namespace chanrelay::telegram::tdlib
