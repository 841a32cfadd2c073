// Access control by a shared token: a request carries it as
// "Authorization: Bearer <token>" or, for clients that cannot set headers
// (media players), as the query parameter `token`; the media routes also take
// a signed link instead (media_link.hpp). Whatever a request carries must
// hold: a second token that differs, or a wrong signature beside a right
// token, is refused rather than outvoted. The same token twice is accepted.
#pragma once

#include "http/message.hpp"

#include <string>
#include <string_view>

namespace chanrelay::http {

// Whether `given` equals `secret`, in a time that depends on the length of
// `secret` alone, so that timing the answers reveals nothing of it.
bool same_secret(std::string_view given, std::string_view secret);

// Whether the request carries `token`, in every Bearer header and every
// `token` parameter it has, and at least once.
bool carries_token(const Request& request, std::string_view token);

// `inner` for requests that carry `token`; any other request gets 401 with an
// error object, and `inner` does not run.
Handler require_token(Handler inner, std::string token);

// As require_token, and a request without a token may instead be a valid
// signed link of its path under the key derived from `token`. A request that
// carries both needs both to hold.
Handler require_token_or_signed_link(Handler inner, std::string token);

} // namespace chanrelay::http
