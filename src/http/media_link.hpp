// Signed media links: a link to /video or /down that opens its route without
// the access token until it expires, for players and playlists that cannot
// send a header and should not carry the token itself. A link is its route's
// target with `exp` (Unix seconds) and `sig` appended:
//
//   /video?id=42&channelUsername=chanA&exp=1767225600&sig=<64 hex digits>
//
// `sig` is HMAC-SHA256, under the link key, of the link's canonical text:
// the path, "?", then each parameter but `sig` (and `token`: an access token
// beside the signature is checked on its own) in the order of the link with
// `exp` last, as NAME=VALUE joined by "&", where the path, every name and
// every value are percent-encoded except A-Z a-z 0-9 - . _ ~ (so no "&", "="
// or "?" inside them can shift a boundary). The link key is HMAC-SHA256 keyed
// with the access token over the text "chanrelay media link v1": a new token
// revokes every link made under the old one.
#pragma once

#include "http/message.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace chanrelay::http {

// Seconds since the Unix epoch.
using UnixSeconds = std::int64_t;

UnixSeconds unix_now();

class MediaLinkKey {
public:
    explicit MediaLinkKey(std::string_view access_token);
    // The lowercase hex HMAC-SHA256 of `text` under this key.
    std::string sign(std::string_view text) const;

private:
    std::array<unsigned char, 32> key_{};
};

// A signed link to `path` with `params` in this order, valid until `expires`.
// Names and values are the decoded texts; the link carries them encoded.
std::string sign_media_link(const MediaLinkKey& key, std::string_view path,
                            const std::vector<std::pair<std::string, std::string>>& params,
                            UnixSeconds expires);

// Whether the request carries a signature at all (`sig` or `exp`).
bool carries_signature(const Request& request);

// Whether the request is a signed link of its own path, unaltered and not
// expired at `now`: exactly one `sig` and one `exp`, and `sig` the signature of
// its path and parameters, compared in constant time.
bool has_valid_signature(const Request& request, const MediaLinkKey& key, UnixSeconds now);

} // namespace chanrelay::http
