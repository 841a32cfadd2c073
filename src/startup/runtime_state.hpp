// The process-wide state: what start-up fixes and each subsystem's own slice.
// One instance lives in run_service() for the whole run; everything touching
// it runs on the one event loop thread, so no member needs a lock. The route
// table hands each route only the slices it reads or writes.
#pragma once

#include "common/metrics.hpp"
#include "index/index_state.hpp"
#include "search/search_state.hpp"
#include "session/session_state.hpp"
#include "startup/options.hpp"
#include "telegram/client.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace chanrelay {

struct RuntimeState {
    // First, so that it outlives everything that counts into it.
    Metrics metrics;

    Options args;
    std::optional<telegram::Proxy> proxy;
    telegram::Credentials credentials;
    // CHANRELAY_TOKEN: when set, every route but /health asks for it.
    std::optional<std::string> access_token;
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();

    // Written by the sign-in task: clientStatic and qr_login_global.
    session::SessionState session;
    // The search's own: channel_cache and search_cache.
    search::SearchState search;
    // The post index and its sync, with --index.
    index::IndexState index;

    // Makes the clients the sign-in task tries.
    std::shared_ptr<telegram::ClientFactory> client_factory;
};

} // namespace chanrelay
