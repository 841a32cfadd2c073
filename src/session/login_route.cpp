#include "session/login_route.hpp"

#include "session/console_line.hpp"

namespace chanrelay::session {

namespace beast_http = boost::beast::http;

boost::asio::awaitable<http::Response> login(const SessionState& state, std::ostream& console) {
    std::optional<telegram::User> me;
    // A copy, so the client outlives the query whatever happens meanwhile.
    if (auto client = state.clientStatic) {
        try {
            me = co_await client->get_me();
        } catch (const std::exception&) {
            // Not signed in as far as this request can tell.
        }
    }
    if (me) {
        print_line(console, me->first_name);
        co_return http::text_response(beast_http::status::ok, "已登录");
    }
    if (!state.qr_login_global.empty())
        co_return http::text_response(beast_http::status::ok, state.qr_login_global);
    co_return http::error_response(beast_http::status::not_found, "No QR login process found");
}

} // namespace chanrelay::session
