#include "session/account_list.hpp"

#include "support/memory_client.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

namespace chanrelay::session {
namespace {

using testing::MemoryClient;

// With one account there is no pool: the list tells of the client the
// sign-in publishes, with the open streams it is given, or of its sign-in
// until then. (Several accounts are told through /health's tests.)
TEST(AccountList, OneAccountWithoutAPool) {
    auto client = std::make_shared<MemoryClient>();
    struct Case {
        const char* moment;
        std::function<void(SessionState&)> arrange;
        std::string accounts;
    };
    const Case cases[] = {
        {"not started", [](SessionState&) {},
         R"([{"index":0,"signed_in":false,"connected":false,"connection":null,"flood_waits":{},"open_streams":0,"waiting":null}])"},
        {"waiting for its code",
         [&](SessionState& state) {
             client->waiting = "code";
             state.signing_in[0] = client;
         },
         R"([{"index":0,"signed_in":false,"connected":false,"connection":"connecting","flood_waits":{},"open_streams":0,"waiting":"code"}])"},
        {"published, serving two streams",
         [&](SessionState& state) {
             client->waiting.clear();
             client->signed_in = client->connected = true;
             state.clientStatic = client;
         },
         R"([{"index":0,"signed_in":true,"connected":true,"connection":"ready","flood_waits":{},"open_streams":2,"waiting":null}])"},
    };
    SessionState state;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.moment);
        c.arrange(state);
        auto accounts = account_list(state, 1, 2);
        EXPECT_EQ(accounts, boost::json::parse(c.accounts)) << boost::json::serialize(accounts);
    }
}

} // namespace
} // namespace chanrelay::session
