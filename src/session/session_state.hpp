// What the sign-in task is given at start and what it publishes for the
// routes. The routes only read SessionState; the sign-in task alone writes it.
#pragma once

#include "telegram/account_pool.hpp"
#include "telegram/client.hpp"
#include "telegram/published_client.hpp"

#include <functional>
#include <map>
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
    // --accounts: the accounts signed in, one after the other; with more than
    // one, clientStatic is a pool of them.
    int accounts = 1;
    // Makes account k's clients; client_factory for every account when unset.
    std::function<std::shared_ptr<telegram::ClientFactory>(int account)> account_factory;
    telegram::PoolSettings pool;
};

struct SessionState {
    telegram::PublishedClient clientStatic;
    // The link of the latest QR sign-in attempt; never cleared.
    std::string qr_login_global;
    // The further account (1 or more) that link signs in, while it waits to be scanned.
    std::optional<int> qr_account;
    // With several accounts: the pool that clientStatic is, for what it tells of each.
    std::shared_ptr<telegram::AccountPool> pool;
    // Each account's client while it signs in, by index, for what /health
    // tells of an account not serving yet (what its sign-in waits for).
    std::map<int, std::weak_ptr<telegram::Client>> signing_in;
};

} // namespace chanrelay::session
