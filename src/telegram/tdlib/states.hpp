// TDLib's authorization and connection states as data: each update is parsed
// once into one of the states the client acts on, and the client dispatches
// on them with one visitor.
#pragma once

#include <boost/json/object.hpp>

#include <string>
#include <string_view>
#include <variant>

namespace chanrelay::telegram::tdlib {

namespace authorization {
struct WaitParameters {};
struct WaitPhoneNumber {};
struct WaitCode {};
struct WaitPassword {
    std::string hint;
};
struct WaitRegistration {};
struct WaitEmailAddress {};
struct WaitEmailCode {};
struct WaitOtherDevice {
    std::string link; // the QR sign-in link
};
struct Ready {};
// The instance is ending: we closed it, or Telegram ended the session.
struct LoggingOut {};
struct Closing {};
struct Closed {};
// A state the service cannot go on from (a Premium purchase, say).
struct Other {
    std::string type;
};
} // namespace authorization

// Before the instance has told any state it is Unknown.
struct UnknownAuthorization {};

using AuthorizationState =
    std::variant<UnknownAuthorization, authorization::WaitParameters, authorization::WaitPhoneNumber,
                 authorization::WaitCode, authorization::WaitPassword, authorization::WaitRegistration,
                 authorization::WaitEmailAddress, authorization::WaitEmailCode,
                 authorization::WaitOtherDevice, authorization::Ready, authorization::LoggingOut,
                 authorization::Closing, authorization::Closed, authorization::Other>;

// An authorizationState* object.
AuthorizationState parse_authorization_state(const boost::json::object& state);
// TDLib's name of the state, for messages.
std::string_view name_of(const AuthorizationState& state);
// The instance is going or gone: logging out, closing or closed.
bool is_ending(const AuthorizationState& state);

namespace connection {
struct WaitingForNetwork {};
struct ConnectingToProxy {};
struct Connecting {};
// Connected, fetching what was missed while away (StateManager counts this
// as connected too).
struct Updating {};
struct Ready {};
} // namespace connection

using ConnectionState = std::variant<connection::WaitingForNetwork, connection::ConnectingToProxy,
                                     connection::Connecting, connection::Updating, connection::Ready>;

// A connectionState* object; an unknown one reads as Connecting.
ConnectionState parse_connection_state(const boost::json::object& state);
std::string_view name_of(const ConnectionState& state);
// Telegram can be reached: Updating or Ready.
bool is_connected(const ConnectionState& state);

// Builds a visitor from lambdas, one per alternative.
template <typename... Cases> struct Overloaded : Cases... { using Cases::operator()...; };
template <typename... Cases> Overloaded(Cases...) -> Overloaded<Cases...>;

} // namespace chanrelay::telegram::tdlib
