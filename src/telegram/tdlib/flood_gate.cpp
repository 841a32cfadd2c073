#include "telegram/tdlib/flood_gate.hpp"

#include "telegram/tdlib/instance.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <charconv>

namespace chanrelay::telegram::tdlib {

namespace {

constexpr int too_many_requests = 429;

// The requests that TDLib cannot answer without asking Telegram.
constexpr std::array<std::string_view, 5> remote_requests = {"searchPublicChat", "searchChatMessages",
                                                             "getMessage", "getMessages", "downloadFile"};

long long seconds_until(Clock::time_point until, Clock::time_point now) {
    auto left = std::chrono::ceil<std::chrono::seconds>(until - now).count();
    return std::max<long long>(left, 1);
}

} // namespace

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
    if (now >= until_) return;
    if (std::find(remote_requests.begin(), remote_requests.end(), request_type) == remote_requests.end())
        return;
    throw FloodWait(
        fmt::format("Telegram asks to wait {} s before the next request", seconds_until(until_, now)));
}

void FloodGate::note(const Error& error, Clock::time_point now) {
    if (error.code() != too_many_requests) return;
    auto seconds = retry_after_seconds(error.what());
    if (!seconds) return;
    auto until = now + std::chrono::seconds(*seconds);
    if (until <= until_) return;
    if (now >= until_)
        spdlog::warn(
            "Telegram asks this account to wait {} s (a flood wait); requests to Telegram fail at once "
            "until then",
            *seconds);
    until_ = until;
}

std::optional<Clock::time_point> FloodGate::until(Clock::time_point now) const {
    if (now >= until_) return std::nullopt;
    return until_;
}

} // namespace chanrelay::telegram::tdlib
