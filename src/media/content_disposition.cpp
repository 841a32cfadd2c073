/*
 * Builds the Content-Type and Content-Disposition values for a video's file. The media type passes
 * through only when it is printable ASCII. The file name, or a default made from the media type
 * through a small table of extensions, is quoted as it stands when every byte may stand in a
 * quoted-string. Otherwise it is sent twice: as an ASCII fallback where each unsafe character
 * becomes one `_`, and percent-encoded in `filename*`.
 */
#include "media/content_disposition.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>
#include <utility>

namespace chanrelay::media {

namespace {

// Bytes from space to tilde only: CR, LF and other control bytes fail, and so does each byte of
// 0x80 and above, so no multibyte character passes.
bool is_printable_ascii(char c) { return c >= 0x20 && c <= 0x7e; }

bool is_printable_ascii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return is_printable_ascii(c); });
}

// Characters that a quoted-string carries unchanged.
bool is_quotable(char c) { return is_printable_ascii(c) && c != '"' && c != '\\'; }

// The characters RFC 5987 lets stand unencoded in an extended value.
bool is_attr_char(char c) {
    // The cast keeps bytes of 0x80 and above from reaching std::isalnum as negative values, which
    // it does not accept.
    return std::isalnum(static_cast<unsigned char>(c)) ||
           std::string_view("!#$&+-.^_`|~").find(c) != std::string_view::npos;
}

// UTF-8 continuation bytes have the form 10xxxxxx.
bool is_utf8_continuation(char c) { return (static_cast<unsigned char>(c) & 0xc0) == 0x80; }

// One `_` per unsafe character: a UTF-8 sequence counts as one character.
std::string ascii_fallback(std::string_view name) {
    std::string fallback;
    bool in_sequence = false;
    for (char c : name) {
        if (is_quotable(c)) {
            fallback += c;
            in_sequence = false;
        } else if (!(in_sequence && is_utf8_continuation(c))) {
            fallback += '_';
            in_sequence = static_cast<unsigned char>(c) >= 0x80;
        }
    }
    return fallback;
}

std::string percent_encoded(std::string_view name) {
    std::string encoded;
    for (char c : name) {
        if (is_attr_char(c))
            encoded += c;
        else
            encoded += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
    return encoded;
}

// "video/MP4; codecs=..." -> "video/mp4"
std::string bare_media_type(std::string_view mime_type) {
    // Cuts at the first `;`, trims spaces at both ends and lowercases, so "video/MP4; codecs=x"
    // matches the table's "video/mp4".
    mime_type = mime_type.substr(0, mime_type.find(';'));
    while (!mime_type.empty() && mime_type.back() == ' ')
        mime_type.remove_suffix(1);
    while (!mime_type.empty() && mime_type.front() == ' ')
        mime_type.remove_prefix(1);
    std::string lower(mime_type);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    return lower;
}

std::string default_name(const std::optional<std::string>& mime_type) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 10> extensions{{
        {"video/mp4", ".mp4"},
        {"video/quicktime", ".mov"},
        {"video/x-matroska", ".mkv"},
        {"video/webm", ".webm"},
        {"video/x-msvideo", ".avi"},
        {"video/mpeg", ".mpg"},
        {"video/3gpp", ".3gp"},
        {"video/ogg", ".ogv"},
        {"video/x-flv", ".flv"},
        {"video/mp2t", ".ts"},
    }};
    std::string name = "video";
    if (!mime_type) return name;
    const std::string type = bare_media_type(*mime_type);
    auto known = std::find_if(extensions.begin(), extensions.end(),
                              [&](const auto& entry) { return entry.first == type; });
    // An unknown type, like a missing one, leaves the bare name "video".
    if (known != extensions.end()) name += known->second;
    return name;
}

} // namespace

std::string video_content_type(const std::optional<std::string>& mime_type) {
    // Line breaks are not printable ASCII, so a type holding them falls back here and cannot split
    // the header.
    if (!mime_type || mime_type->empty() || !is_printable_ascii(*mime_type))
        return "application/octet-stream";
    return *mime_type;
}

std::string content_disposition(const std::optional<std::string>& file_name,
                                const std::optional<std::string>& mime_type) {
    // An empty file name counts as none.
    const std::string name = file_name && !file_name->empty() ? *file_name : default_name(mime_type);
    if (std::all_of(name.begin(), name.end(), [](char c) { return is_quotable(c); }))
        return fmt::format("inline; filename=\"{}\"", name);
    return fmt::format("inline; filename=\"{}\"; filename*=UTF-8''{}", ascii_fallback(name),
                       percent_encoded(name));
}

} // namespace chanrelay::media
