// Guards the account's resolve budget against names callers make up. Each
// username TDLib has not resolved is a contacts.resolveUsername to Telegram,
// which limits them per account, and TDLib keeps no failure: a caller sending
// random names would spend the budget that real channels need. So a name no
// chat holds is remembered for a while and fails without asking Telegram
// again, and the names a caller brings that were never seen before are
// bounded per client address and minute.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace chanrelay::search {

struct NameGuardSettings {
    // New names one client address may bring a minute (--new-names-per-minute); 0: no bound.
    std::size_t new_per_minute = 30;
    // How long a name Telegram called unknown fails at once.
    std::chrono::seconds unknown_for{std::chrono::minutes(10)};
    // How long a name that resolved counts as seen (TDLib keeps it a day).
    std::chrono::seconds seen_for{std::chrono::hours(24)};
};

class NameGuard {
public:
    using Clock = std::chrono::steady_clock;

    explicit NameGuard(NameGuardSettings settings = {}) : settings_(settings) {}

    // Whether Telegram called the name unknown within unknown_for.
    bool known_unknown(std::string_view name, Clock::time_point now) const;
    void unknown(std::string_view name, Clock::time_point now);
    void resolved(std::string_view name, Clock::time_point now);

    // Admits a request from `address` naming `names`: those neither resolved
    // nor known unknown, nor brought by the address this minute already, are
    // charged to the address's minute. When they do not fit, nothing is
    // charged and the answer is how long to wait.
    std::optional<std::chrono::seconds> admit(const std::string& address,
                                              const std::vector<std::string>& names, Clock::time_point now);

    const NameGuardSettings& settings() const { return settings_; }

private:
    // Drops what has aged out, now and then, so that the maps stay small.
    void sweep(Clock::time_point now);

    NameGuardSettings settings_;
    std::unordered_map<std::string, Clock::time_point> unknown_until_;
    std::unordered_map<std::string, Clock::time_point> seen_until_;
    // The new names each address brought in the last minute, oldest first.
    std::unordered_map<std::string, std::deque<std::pair<Clock::time_point, std::string>>> charged_;
    Clock::time_point next_sweep_{};
};

} // namespace chanrelay::search
