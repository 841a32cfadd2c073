// TDLib's states as the client reads them.
#include "telegram/tdlib/states.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

namespace chanrelay::telegram::tdlib {
namespace {

namespace json = boost::json;

// Parses the literal into a JSON object and hands it to parse_authorization_state, so each case
// below can be written as a single JSON string.
AuthorizationState authorization_state(const char* text) {
    return parse_authorization_state(json::parse(text).as_object());
}

// Each row pairs a TDLib "@type" with the name that name_of must report and whether is_ending
// holds. The last row shows that an unlisted type keeps its raw "@type" string as its name and is
// not ending.
TEST(AuthorizationStates, EachTdlibStateReadsAsItsAlternative) {
    struct Case {
        const char* json;
        std::string_view name;
        // In this table only LoggingOut, Closing and Closed are ending states.
        bool ending;
    };
    for (const Case& c : std::initializer_list<Case>{
             {R"({"@type":"authorizationStateWaitTdlibParameters"})", "WaitTdlibParameters", false},
             {R"({"@type":"authorizationStateWaitPhoneNumber"})", "WaitPhoneNumber", false},
             {R"({"@type":"authorizationStateWaitCode","code_info":{}})", "WaitCode", false},
             {R"({"@type":"authorizationStateWaitRegistration"})", "WaitRegistration", false},
             {R"({"@type":"authorizationStateWaitEmailAddress"})", "WaitEmailAddress", false},
             {R"({"@type":"authorizationStateWaitEmailCode"})", "WaitEmailCode", false},
             {R"({"@type":"authorizationStateReady"})", "Ready", false},
             {R"({"@type":"authorizationStateLoggingOut"})", "LoggingOut", true},
             {R"({"@type":"authorizationStateClosing"})", "Closing", true},
             {R"({"@type":"authorizationStateClosed"})", "Closed", true},
             {R"({"@type":"authorizationStateWaitPremiumPurchase"})", "authorizationStateWaitPremiumPurchase",
              false},
         }) {
        AuthorizationState state = authorization_state(c.json);
        // Streaming c.json into each expectation labels a failure with the row that caused it.
        EXPECT_EQ(name_of(state), c.name) << c.json;
        EXPECT_EQ(is_ending(state), c.ending) << c.json;
    }
}

// States that need client action must keep their payload: the password hint "pet" and the QR login
// link must come through unchanged.
TEST(AuthorizationStates, CarryWhatTheClientActsOn) {
    auto password =
        authorization_state(R"({"@type":"authorizationStateWaitPassword","password_hint":"pet"})");
    // ASSERT stops the test before std::get, which would throw if a different alternative were
    // held.
    ASSERT_TRUE(std::holds_alternative<authorization::WaitPassword>(password));
    EXPECT_EQ(std::get<authorization::WaitPassword>(password).hint, "pet");
    auto qr = authorization_state(
        R"({"@type":"authorizationStateWaitOtherDeviceConfirmation","link":"tg://login?token=abc"})");
    ASSERT_TRUE(std::holds_alternative<authorization::WaitOtherDevice>(qr));
    EXPECT_EQ(std::get<authorization::WaitOtherDevice>(qr).link, "tg://login?token=abc");
}

// Only Updating and Ready count as connected. An unknown type such as
// "connectionStateFromTheFuture" reads as "connecting", which is not connected.
TEST(ConnectionStates, UpdatingAndReadyAreConnected) {
    struct Case {
        const char* json;
        bool connected;
        std::string_view name;
    };
    for (const Case& c : std::initializer_list<Case>{
             {R"({"@type":"connectionStateWaitingForNetwork"})", false, "waiting for the network"},
             {R"({"@type":"connectionStateConnectingToProxy"})", false, "connecting to the proxy"},
             {R"({"@type":"connectionStateConnecting"})", false, "connecting"},
             {R"({"@type":"connectionStateUpdating"})", true, "updating"},
             {R"({"@type":"connectionStateReady"})", true, "ready"},
             {R"({"@type":"connectionStateFromTheFuture"})", false, "connecting"},
         }) {
        // Connection states are parsed inline because no helper like authorization_state exists
        // for them.
        ConnectionState state = parse_connection_state(json::parse(c.json).as_object());
        EXPECT_EQ(is_connected(state), c.connected) << c.json;
        EXPECT_EQ(name_of(state), c.name) << c.json;
    }
}

} // namespace
} // namespace chanrelay::telegram::tdlib
