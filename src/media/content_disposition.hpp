// The headers that describe a video's file: its media type and the name a
// player or browser shows or saves it under. Both come from the uploader's
// message, so neither may ever split or inject a header.
#pragma once

#include <optional>
#include <string>

namespace chanrelay::media {

// The file's MIME type, or application/octet-stream when it has none or one
// that is not printable ASCII.
std::string video_content_type(const std::optional<std::string>& mime_type);

// `inline; filename="NAME"` when the name is printable ASCII without `"` or
// `\`; otherwise an ASCII fallback (unsafe characters replaced by `_`) and the
// exact name in `filename*=UTF-8''...`. A file without a name is called
// "video", with an extension after its MIME type when it is a known one.
std::string content_disposition(const std::optional<std::string>& file_name,
                                const std::optional<std::string>& mime_type);

} // namespace chanrelay::media
