/*
 * Turns TDLib's authorizationState* and connectionState* objects into variant alternatives by
 * their type string, names them for messages, and sorts them into ending and connected. Parsing
 * keeps only the fields the states carry, the password hint and the sign-in link. An unknown
 * authorization type becomes Other with its name, and an unknown connection type becomes
 * Connecting.
 */
#include "telegram/tdlib/states.hpp"

#include "telegram/tdlib/json_fields.hpp"

namespace chanrelay::telegram::tdlib {

namespace json = boost::json;

// Compares the type against each known name in turn. The fields are copied into std::string, so
// the state does not depend on the JSON object.
AuthorizationState parse_authorization_state(const json::object& state) {
    using namespace authorization;
    std::string_view type = type_of(state);
    if (type == "authorizationStateWaitTdlibParameters") return WaitParameters{};
    if (type == "authorizationStateWaitPhoneNumber") return WaitPhoneNumber{};
    if (type == "authorizationStateWaitCode") return WaitCode{};
    if (type == "authorizationStateWaitPassword")
        return WaitPassword{std::string(string_field(state, "password_hint"))};
    if (type == "authorizationStateWaitRegistration") return WaitRegistration{};
    if (type == "authorizationStateWaitEmailAddress") return WaitEmailAddress{};
    if (type == "authorizationStateWaitEmailCode") return WaitEmailCode{};
    if (type == "authorizationStateWaitOtherDeviceConfirmation")
        return WaitOtherDevice{std::string(string_field(state, "link"))};
    if (type == "authorizationStateReady") return Ready{};
    if (type == "authorizationStateLoggingOut") return LoggingOut{};
    if (type == "authorizationStateClosing") return Closing{};
    if (type == "authorizationStateClosed") return Closed{};
    // Keeps a copy of the type, which name_of hands back for messages.
    return Other{std::string(type)};
}

std::string_view name_of(const AuthorizationState& state) {
    using namespace authorization;
    // std::visit needs a lambda for every alternative, so a state added to the variant fails to
    // compile until it is named here. The views point at literals, except Other's, which lives
    // only as long as the state.
    return std::visit(
        Overloaded{
            [](const UnknownAuthorization&) -> std::string_view { return "none yet"; },
            [](const WaitParameters&) -> std::string_view { return "WaitTdlibParameters"; },
            [](const WaitPhoneNumber&) -> std::string_view { return "WaitPhoneNumber"; },
            [](const WaitCode&) -> std::string_view { return "WaitCode"; },
            [](const WaitPassword&) -> std::string_view { return "WaitPassword"; },
            [](const WaitRegistration&) -> std::string_view { return "WaitRegistration"; },
            [](const WaitEmailAddress&) -> std::string_view { return "WaitEmailAddress"; },
            [](const WaitEmailCode&) -> std::string_view { return "WaitEmailCode"; },
            [](const WaitOtherDevice&) -> std::string_view { return "WaitOtherDeviceConfirmation"; },
            [](const Ready&) -> std::string_view { return "Ready"; },
            [](const LoggingOut&) -> std::string_view { return "LoggingOut"; },
            [](const Closing&) -> std::string_view { return "Closing"; },
            [](const Closed&) -> std::string_view { return "Closed"; },
            [](const Other& other) -> std::string_view { return other.type; },
        },
        state);
}

// True for exactly three alternatives; Other is not counted as ending.
bool is_ending(const AuthorizationState& state) {
    return std::holds_alternative<authorization::LoggingOut>(state) ||
           std::holds_alternative<authorization::Closing>(state) ||
           std::holds_alternative<authorization::Closed>(state);
}

ConnectionState parse_connection_state(const json::object& state) {
    using namespace connection;
    std::string_view type = type_of(state);
    if (type == "connectionStateWaitingForNetwork") return WaitingForNetwork{};
    if (type == "connectionStateConnectingToProxy") return ConnectingToProxy{};
    if (type == "connectionStateUpdating") return Updating{};
    if (type == "connectionStateReady") return Ready{};
    // connectionStateConnecting has no branch of its own and lands here with any unknown type.
    return Connecting{};
}

std::string_view name_of(const ConnectionState& state) {
    using namespace connection;
    return std::visit(
        Overloaded{
            [](const WaitingForNetwork&) -> std::string_view { return "waiting for the network"; },
            [](const ConnectingToProxy&) -> std::string_view { return "connecting to the proxy"; },
            [](const Connecting&) -> std::string_view { return "connecting"; },
            [](const Updating&) -> std::string_view { return "updating"; },
            [](const Ready&) -> std::string_view { return "ready"; },
        },
        state);
}

bool is_connected(const ConnectionState& state) {
    // Updating counts as connected though TDLib is still fetching what it missed.
    return std::holds_alternative<connection::Updating>(state) ||
           std::holds_alternative<connection::Ready>(state);
}

} // namespace chanrelay::telegram::tdlib
