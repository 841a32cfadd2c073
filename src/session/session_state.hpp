// What the sign-in task is given at start and what it publishes for the
// routes. The routes only read SessionState; the sign-in task alone writes it.
#pragma once

#include "telegram/client.hpp"
#include "telegram/published_client.hpp"

#include <memory>
#include <optional>
#include <string>

namespace chanrelay::session {

struct SignInSettings {
    // --auth: a session string used in place of the session file when not empty.
    std::optional<std::string> auth;
    // --qr: a fresh sign-in by QR code rather than on the console.
    bool qr = false;
    telegram::Credentials credentials;
    std::optional<telegram::Proxy> proxy;
    // Makes the clients the sign-in task tries.
    std::shared_ptr<telegram::ClientFactory> client_factory;
};

struct SessionState {
    telegram::PublishedClient clientStatic;
    // The link of the latest QR sign-in attempt; never cleared.
    std::string qr_login_global;
};

} // namespace chanrelay::session
