// Telegram's flood waits for one client. A 429 "Too Many Requests: retry
// after N" means the account is throttled, and asking again before N seconds
// have passed prolongs it and puts the account at risk; so until then every
// request that would go to Telegram fails at once, without reaching TDLib.
// (TDLib itself retries the short waits, up to a minute, before it answers.)
#pragma once

#include "telegram/tdlib/loop_wait.hpp"

#include <optional>
#include <string_view>

namespace chanrelay::telegram::tdlib {

class Error;

class FloodGate {
public:
    // Throws FloodWait while a wait is in force, for a request of TDLib type
    // `request_type` that goes to Telegram.
    void check(std::string_view request_type, Clock::time_point now = Clock::now()) const;
    // Takes note of an error TDLib answered: a flood wait begins or is
    // prolonged. Logs a warning when one begins.
    void note(const Error& error, Clock::time_point now = Clock::now());
    // The end of the wait in force, if any.
    std::optional<Clock::time_point> until(Clock::time_point now = Clock::now()) const;

private:
    Clock::time_point until_{};
};

// The seconds of a "retry after N" message; nothing for any other text.
std::optional<long long> retry_after_seconds(std::string_view message);

} // namespace chanrelay::telegram::tdlib
