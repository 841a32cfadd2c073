/*
 * Tests the /health route on its own. HealthTest serves a route table that holds only /health,
 * over a LoopServer. Each test shapes RuntimeState on the server's loop, then fetches /health and
 * compares the status and the JSON fields that depend on that state. The cases set whether a
 * client is published, signed in, connected or in a flood wait, whether several accounts share an
 * AccountPool, and what accounts still signing in are waiting for.
 */
#include "startup/health_route.hpp"

#include "support/http_client.hpp"
#include "support/loop_server.hpp"
#include "support/memory_client.hpp"

#include <boost/json/parse.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

namespace chanrelay {
namespace {

using namespace std::chrono_literals;
using testing::MemoryClient;

class HealthTest : public ::testing::Test {
protected:
    testing::LoopServer server{[](RuntimeState& state) {
        http::RouteTable routes;
        // The route reads the same RuntimeState that the tests change through server.state()
        // inside on_loop.
        routes["/health"] = [&state](const http::Request&) { return health(state); };
        return routes;
    }};
};

TEST_F(HealthTest, HealthyOnlyWhenSignedInAndConnected) {
    // One client is reused across the cases. Each case overwrites every field the route reads from
    // it, so no state carries over.
    auto client = std::make_shared<MemoryClient>();
    struct Case {
        const char* moment;
        bool published, signed_in, connected;
        std::optional<std::chrono::seconds> flood_wait;
        int status;
        const char* body; // the fields that depend on the moment
    };
    // The status is 200 only when the published client is both signed in and connected, and a
    // flood wait does not change that. connection is null with no published client, "ready" when
    // connected and "connecting" otherwise.
    const Case cases[] = {
        {"sign-in under way", false, false, false, std::nullopt, 503,
         R"({"signed_in":false,"connected":false,"connection":null,"flood_wait_seconds":null})"},
        {"signed in, connected", true, true, true, std::nullopt, 200,
         R"({"signed_in":true,"connected":true,"connection":"ready","flood_wait_seconds":null})"},
        {"signed in, connection lost", true, true, false, std::nullopt, 503,
         R"({"signed_in":true,"connected":false,"connection":"connecting","flood_wait_seconds":null})"},
        {"session ended", true, false, true, std::nullopt, 503,
         R"({"signed_in":false,"connected":true,"connection":"ready","flood_wait_seconds":null})"},
        {"in a flood wait", true, true, true, 42s, 200,
         R"({"signed_in":true,"connected":true,"connection":"ready","flood_wait_seconds":42})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.moment);
        server.on_loop([&] {
            client->signed_in = c.signed_in;
            client->connected = c.connected;
            client->flood_wait = c.flood_wait;
            // Leaving clientStatic null stands for the time before any sign-in has finished.
            server.state().session.clientStatic = c.published ? client : nullptr;
        });
        auto result = testing::http_get(server.port(), "/health");
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.header("Content-Type"), "application/json");
        auto body = boost::json::parse(result.body).as_object();
        auto expected = boost::json::parse(c.body).as_object();
        // Only the fields listed for the case are compared exactly. The size check below then
        // allows exactly two more.
        for (const auto& [key, value] : expected)
            EXPECT_EQ(body.at(key), value) << key;
        EXPECT_EQ(body.size(), expected.size() + 2) << result.body; // and uptime_seconds, version
    }
}

TEST_F(HealthTest, WithSeveralAccountsTellsEachAndThePoolAsAWhole) {
    // Three accounts, all signed in and connected at first, added to the pool under indices 0, 1
    // and 2.
    auto pool = std::make_shared<telegram::AccountPool>();
    std::vector<std::shared_ptr<MemoryClient>> clients;
    for (int k = 0; k < 3; ++k) {
        clients.push_back(std::make_shared<MemoryClient>());
        clients[k]->signed_in = clients[k]->connected = true;
        pool->add(k, clients[k]);
    }
    const auto now = std::chrono::steady_clock::now();
    // Flood waits are deadlines per method. The route reports each one as the seconds left from
    // now, such as 50 for now + 50s.
    clients[0]->flood_waits_until[telegram::Method::search] = now + 50s;
    clients[1]->flood_waits_until[telegram::Method::search] = now + 30s;
    clients[1]->flood_waits_until[telegram::Method::resolve] = now + 90s;
    // Account 2 stays in the pool but is signed out, so it is left out of the pool's combined
    // wait.
    clients[2]->signed_in = false; // its session ended
    server.on_loop([&] {
        server.state().session.pool = pool;
        // The pool is published both as the pool and as the client that the top-level fields are
        // read from.
        server.state().session.clientStatic = pool;
    });
    auto result = testing::http_get(server.port(), "/health");
    EXPECT_EQ(result.status, 200);
    auto body = boost::json::parse(result.body).as_object();
    // Every account still signed in waits on search: the pool waits the shortest of them.
    EXPECT_EQ(body.at("flood_wait_seconds"), 30) << result.body;
    EXPECT_EQ(body.at("signed_in"), true);
    // Accounts are listed in index order, and each one names its flood waits by method. The
    // signed-out account 2 still shows connected and ready.
    auto expected = boost::json::parse(R"([
        {"index":0,"signed_in":true,"connected":true,"connection":"ready","flood_waits":{"search":50},"open_streams":0,"waiting":null},
        {"index":1,"signed_in":true,"connected":true,"connection":"ready","flood_waits":{"resolve":90,"search":30},"open_streams":0,"waiting":null},
        {"index":2,"signed_in":false,"connected":true,"connection":"ready","flood_waits":{},"open_streams":0,"waiting":null}])");
    EXPECT_EQ(body.at("accounts"), expected) << result.body;
}

// Every configured account is told of, one still signing in with what its
// sign-in waits for, before and after account 0 serves.
TEST_F(HealthTest, TellsEveryConfiguredAccountAndWhatAPendingOneWaitsFor) {
    std::vector<std::shared_ptr<MemoryClient>> clients;
    for (int k = 0; k < 3; ++k)
        clients.push_back(std::make_shared<MemoryClient>());
    auto pool = std::make_shared<telegram::AccountPool>();
    // absent is the entry for an account that has no client anywhere. pending_qr is the entry for
    // a connected client that is still waiting on a QR scan.
    const std::string absent =
        R"("signed_in":false,"connected":false,"connection":null,"flood_waits":{},"open_streams":0,"waiting":null)";
    const std::string pending_qr =
        R"("signed_in":false,"connected":true,"connection":"ready","flood_waits":{},"open_streams":0,"waiting":"qr")";
    struct Case {
        const char* moment;
        std::function<void(RuntimeState&)> arrange;
        int status;
        std::string accounts;
    };
    // The cases run in order and build on one another: each arrange starts from the state the one
    // before left behind.
    const Case cases[] = {
        {"account 0 waits for its code",
         [&](RuntimeState& state) {
             clients[0]->waiting = "code";
             // An account still signing in is found through signing_in, keyed by its index.
             state.session.signing_in[0] = clients[0];
         },
         503,
         R"([{"index":0,"signed_in":false,"connected":false,"connection":"connecting","flood_waits":{},"open_streams":0,"waiting":"code"},
             {"index":1,)" +
             absent + R"(},{"index":2,)" + absent + "}]"},
        {"account 0 serves, account 1 waits for its scan, account 2 has not begun",
         [&](RuntimeState& state) {
             clients[0]->signed_in = clients[0]->connected = true;
             clients[0]->waiting.clear();
             pool->add(0, clients[0]);
             state.session.pool = pool;
             state.session.clientStatic = pool;
             clients[1]->connected = true;
             clients[1]->waiting = "qr";
             state.session.signing_in[1] = clients[1];
         },
         200,
         R"([{"index":0,"signed_in":true,"connected":true,"connection":"ready","flood_waits":{},"open_streams":0,"waiting":null},
             {"index":1,)" +
             pending_qr + R"(},{"index":2,)" + absent + "}]"},
        {"account 2 waits for its password; account 1's sign-in failed and its client is gone",
         [&](RuntimeState& state) {
             // Account 1 is expected to read as absent once the test drops its own pointer to that
             // client.
             clients[1].reset();
             clients[2]->waiting = "password";
             state.session.signing_in[2] = clients[2];
         },
         200,
         R"([{"index":0,"signed_in":true,"connected":true,"connection":"ready","flood_waits":{},"open_streams":0,"waiting":null},
             {"index":1,)" +
             absent + R"(},
             {"index":2,"signed_in":false,"connected":false,"connection":"connecting","flood_waits":{},"open_streams":0,"waiting":"password"}])"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.moment);
        server.on_loop([&] {
            // accounts = 3 makes the route list three entries, including accounts that have no
            // client at all.
            server.state().args.accounts = 3;
            c.arrange(server.state());
        });
        auto result = testing::http_get(server.port(), "/health");
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(boost::json::parse(result.body).at("accounts"), boost::json::parse(c.accounts))
            << result.body;
    }
}

TEST_F(HealthTest, WithOneAccountTellsNoAccounts) {
    auto client = std::make_shared<MemoryClient>();
    client->waiting = "code";
    // args.accounts is not set here, so no accounts array is expected even while the one account
    // signs in.
    server.on_loop([&] { server.state().session.signing_in[0] = client; });
    auto body = boost::json::parse(testing::http_get(server.port(), "/health").body).as_object();
    EXPECT_FALSE(body.contains("accounts")) << body;
}

TEST_F(HealthTest, TellsUptimeAndVersion) {
    // started is set 90 seconds back. The upper bound of 150 seconds leaves room for a slow run.
    server.on_loop([&] { server.state().started = std::chrono::steady_clock::now() - 90s; });
    auto body = boost::json::parse(testing::http_get(server.port(), "/health").body).as_object();
    EXPECT_GE(body.at("uptime_seconds").as_int64(), 90);
    EXPECT_LT(body.at("uptime_seconds").as_int64(), 90 + 60);
    // The version must be three numbers separated by dots.
    EXPECT_TRUE(std::regex_match(std::string(body.at("version").as_string()), std::regex(R"(\d+\.\d+\.\d+)")))
        << body.at("version");
}

} // namespace
} // namespace chanrelay
