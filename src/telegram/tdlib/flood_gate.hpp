// Telegram's flood waits for one client, per method. A 429 "Too Many
// Requests: retry after N" answered to a call of one method (resolve, search,
// message fetch, download) means Telegram limits that method for this
// account, and asking again before N seconds have passed prolongs the wait
// and puts the account at risk; so until then every call of that method fails
// at once, without reaching TDLib. The other methods stay open: Telegram's
// limits are per method, and TDLib keeps no gate across the account either.
// (TDLib itself retries the short waits, up to a minute in total per query,
// before it answers; a server error that persists through its backoff also
// ends as 429 "retry after 32", and closes the method the same way.)
//
// Downloads: TDLib's file manager turns a download's 429 into a 400 and keeps
// its text, so for downloadFile a "retry after N" text closes the method
// whatever the code. TDLib 1.8.67 answers a synchronous downloadFile that
// failed with "File download has failed or was canceled" instead, without
// the cause; such a failure closes nothing, since nothing tells it was a
// flood wait.
#pragma once

#include "telegram/method.hpp"
#include "telegram/tdlib/loop_wait.hpp"

#include <array>
#include <optional>
#include <string_view>

namespace chanrelay::telegram::tdlib {

class Error;

class FloodGate {
public:
    // Throws FloodWait while a wait is in force for the method of a request
    // of TDLib type `request_type`; requests TDLib answers by itself pass.
    void check(std::string_view request_type, Clock::time_point now = Clock::now()) const;
    // Takes note of an error TDLib answered a request of `request_type`
    // with: a flood wait of its method begins or is prolonged. Logs a
    // warning when one begins.
    void note(std::string_view request_type, const Error& error, Clock::time_point now = Clock::now());
    // The end of the wait in force on `method`, if any.
    std::optional<Clock::time_point> until(Method method, Clock::time_point now = Clock::now()) const;

private:
    std::array<Clock::time_point, all_methods.size()> until_{};
};

// The method a TDLib request type belongs to; nothing for the requests TDLib
// answers without asking Telegram.
std::optional<Method> method_of(std::string_view request_type);

// The seconds of a "retry after N" message; nothing for any other text.
std::optional<long long> retry_after_seconds(std::string_view message);

} // namespace chanrelay::telegram::tdlib
