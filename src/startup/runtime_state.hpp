// The process-wide state shared by the routes and the sign-in task. One
// instance lives in main() for the whole run; everything touching it runs on
// the one event loop thread, so no member needs a lock.
#pragma once

#include "common/metrics.hpp"
#include "startup/options.hpp"
#include "telegram/client.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

namespace chanrelay {

namespace search {
class SearchCache;
}

struct RuntimeState {
    // First, so that it outlives everything that counts into it.
    Metrics metrics;

    Options args;
    std::optional<telegram::Proxy> proxy;
    telegram::Credentials credentials;
    // CHANRELAY_TOKEN: when set, every route but /health asks for it.
    std::optional<std::string> access_token;
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();

    // The signed-in client; empty until the sign-in task publishes it, then
    // never replaced.
    std::shared_ptr<telegram::Client> clientStatic;
    // The link of the latest QR sign-in attempt; never cleared.
    std::string qr_login_global;
    // Resolved channels by the username exactly as requested; only grows.
    std::unordered_map<std::string, telegram::Channel> channel_cache;
    // Recent channel searches, set only with a positive --cache-ttl: without
    // it every search asks Telegram.
    std::shared_ptr<search::SearchCache> search_cache;

    // Makes the clients the sign-in task tries.
    std::shared_ptr<telegram::ClientFactory> client_factory;
};

} // namespace chanrelay
