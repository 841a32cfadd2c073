// Access control by a shared token: a request carries it as
// "Authorization: Bearer <token>" or, for clients that cannot set headers
// (media players), as the query parameter `token`.
#pragma once

#include "http/message.hpp"

#include <string>
#include <string_view>

namespace chanrelay::http {

// Whether `given` equals `secret`, in a time that depends on the length of
// `secret` alone, so that timing the answers reveals nothing of it.
bool same_secret(std::string_view given, std::string_view secret);

// Whether the request carries `token` in either form.
bool carries_token(const Request& request, std::string_view token);

// `inner` for requests that carry `token`; any other request gets 401 with an
// error object, and `inner` does not run.
Handler require_token(Handler inner, std::string token);

} // namespace chanrelay::http
