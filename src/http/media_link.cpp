/*
 * Makes and checks signed media links. Both sides build the same canonical text, the encoded path
 * then the encoded parameters with exp last, and sign it with HMAC-SHA256 under a key derived from
 * the access token. sign_media_link appends sig to the text it signed. has_valid_signature
 * rebuilds the text from the request, leaving out token, sig and exp, appends the exp it was
 * given, and compares signatures before it checks the expiry.
 */
#include "http/media_link.hpp"

#include "http/access_token.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <charconv>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <utility>

namespace chanrelay::http {

namespace {

constexpr std::string_view key_label = "chanrelay media link v1";

// Throws when OpenSSL's HMAC fails or gives other than 32 bytes, so an unfilled digest is never
// used as a signature.
std::array<unsigned char, 32> hmac_sha256(std::string_view key, std::string_view text) {
    std::array<unsigned char, 32> digest{};
    unsigned int length = 0;
    if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
              reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data(), &length) ||
        length != digest.size())
        throw std::runtime_error("HMAC-SHA256 failed");
    return digest;
}

// Every byte but the unreserved ones (and "/" in a path) as %XX, so that the
// encoded text holds no delimiter of the canonical form.
void append_encoded(std::string& out, std::string_view text, bool is_path = false) {
    // Each byte is encoded from its decoded value, so "a b" gives "a%20b" both when signing and
    // when checking.
    static constexpr char hex[] = "0123456789ABCDEF";
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
            c == '.' || c == '_' || c == '~' || (is_path && c == '/')) {
            out += static_cast<char>(c);
            continue;
        }
        out += '%';
        // High nibble, then low: outside a path, "/" (0x2F) gives "%2F".
        out += hex[c >> 4];
        out += hex[c & 15];
    }
}

// NAME=VALUE after "?" for the first parameter, after "&" for the others.
void append_param(std::string& out, bool& first, std::string_view name, std::string_view value) {
    // std::exchange returns the old flag and clears it, so only the first parameter gets "?".
    out += std::exchange(first, false) ? '?' : '&';
    append_encoded(out, name);
    out += '=';
    append_encoded(out, value);
}

std::optional<UnixSeconds> parse_expiry(std::string_view text) {
    // At most 18 digits always fits in int64. An empty text is refused here; a leading "-" parses
    // but the value < 0 test refuses it.
    if (text.empty() || text.size() > 18) return std::nullopt;
    UnixSeconds value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The parse must reach the end of the text, so "123x" is refused rather than read as 123.
    if (error != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
    return value;
}

} // namespace

UnixSeconds unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The token keys an HMAC over the fixed label, so links are signed with the derived key and never
// with the token itself.
MediaLinkKey::MediaLinkKey(std::string_view access_token) : key_(hmac_sha256(access_token, key_label)) {}

std::string MediaLinkKey::sign(std::string_view text) const {
    static constexpr char hex[] = "0123456789abcdef";
    const auto digest =
        hmac_sha256(std::string_view(reinterpret_cast<const char*>(key_.data()), key_.size()), text);
    std::string out;
    // 64 lowercase hex digits, the form sig takes in a link.
    for (unsigned char c : digest) {
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    return out;
}

std::string sign_media_link(const MediaLinkKey& key, std::string_view path,
                            const std::vector<std::pair<std::string, std::string>>& params,
                            UnixSeconds expires) {
    std::string link;
    bool first = true;
    append_encoded(link, path, true);
    for (const auto& [name, value] : params)
        append_param(link, first, name, value);
    // exp is part of the signed text, so changing it breaks the signature: path /video with id=42
    // is signed as "/video?id=42&exp=N".
    append_param(link, first, "exp", std::to_string(expires));
    const std::string sig = key.sign(link);
    append_param(link, first, "sig", sig);
    return link;
}

bool carries_signature(const Request& request) {
    // Either one alone counts, so a link stripped of sig is still checked as a signed link and
    // refused there, rather than being taken as a request without credentials.
    return request.params.contains("sig") || request.params.contains("exp");
}

bool has_valid_signature(const Request& request, const MediaLinkKey& key, UnixSeconds now) {
    const std::string* sig = nullptr;
    const std::string* exp = nullptr;
    std::string canonical;
    bool first = true;
    append_encoded(canonical, request.path, true);
    for (const auto& [name, value] : request.all_params) {
        // An access token beside the signature is a credential of its own,
        // checked by itself, and no part of the link.
        if (name == "token") continue;
        // Points at the field to fill for sig or exp; any other name goes into the canonical text
        // in the request's order.
        const std::string** slot = name == "sig" ? &sig : name == "exp" ? &exp : nullptr;
        if (!slot) {
            append_param(canonical, first, name, value);
            continue;
        }
        if (*slot) return false; // given twice: which one would count?
        *slot = &value;
    }
    if (!sig || !exp) return false;
    auto expires = parse_expiry(*exp);
    if (!expires) return false;
    // exp is appended as received, not as parsed, so "0100" is checked as "0100" and cannot match
    // a link signed with "100".
    append_param(canonical, first, "exp", *exp);
    // Checked before the expiry, so that the time taken tells nothing of which failed.
    const bool genuine = same_secret(*sig, key.sign(canonical));
    // A link is still accepted in the very second it expires.
    return genuine && *expires >= now;
}

} // namespace chanrelay::http
