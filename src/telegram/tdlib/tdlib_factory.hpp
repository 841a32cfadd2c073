// Makes TDLib clients for the sign-in task.
#pragma once

#include "telegram/client.hpp"
#include "telegram/tdlib/console.hpp"
#include "telegram/tdlib/instance.hpp"

#include <chrono>
#include <cstdint>

namespace chanrelay::telegram::tdlib {

class TdlibFactory final : public ClientFactory {
public:
    // `read_ahead`, `account`, `pooled`: see ClientSettings.
    explicit TdlibFactory(std::chrono::milliseconds call_limit = default_call_limit,
                          Console console = Console::standard(), CallObserver call_observer = nullptr,
                          std::int64_t read_ahead = 0, int account = 0, bool pooled = false)
        : call_limit_(call_limit), console_(std::move(console)), call_observer_(std::move(call_observer)),
          read_ahead_(read_ahead), account_(account), pooled_(pooled) {}

    // Fails at once, before TDLib sees anything, on a session string that
    // does not decode.
    Task<std::shared_ptr<Client>> create(const std::optional<std::string>& session_string,
                                         const Credentials& credentials,
                                         const std::optional<Proxy>& proxy) override;

private:
    std::chrono::milliseconds call_limit_;
    Console console_;
    CallObserver call_observer_;
    std::int64_t read_ahead_;
    int account_; // which of the service's accounts the clients are
    bool pooled_;
};

} // namespace chanrelay::telegram::tdlib
