// The values that cross the Telegram client interface: what the rest of the
// service knows about channels, messages, users and the proxy setting.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace chanrelay::telegram {

// How the client reaches Telegram when it does not connect directly.
enum class ProxyType { socks4, socks5, http };

struct Proxy {
    ProxyType proxy_type;
    std::string proxy_host;  // exactly as written in the option; may be empty
    std::int64_t proxy_port; // as parsed; its range is not checked
};

// The fixed settings every client is created with.
struct Credentials {
    std::int64_t api_id;
    std::string api_hash;
};

// A resolved channel: the client's own handle, opaque to the callers.
struct Channel {
    std::int64_t chat_id = 0;
};

struct User {
    std::string first_name;
};

// The file of a message that carries a video.
struct VideoInfo {
    std::int64_t size = 0;
    std::optional<std::string> mime_type;
    std::optional<std::string> file_name;
    // Telegram's id of the file, the same for every account and session; "" if unknown.
    std::string unique_id;
};

// A channel message as the service sees it.
struct MessageRecord {
    std::int64_t id = 0;      // the post id within its channel
    std::int64_t chat_id = 0; // the channel it belongs to
    std::string text;         // the message text or caption; "" when none
    std::string rendering;    // text plus every URL carried elsewhere
    std::optional<VideoInfo> video;
    bool has_media = false; // a photo, document, animation, video, ...
    // The client's handles for downloads (file id of the video and of the
    // media to fetch into memory); 0 when there is none.
    std::int64_t video_file_id = 0;
    std::int64_t media_file_id = 0;
    std::int64_t media_size = 0; // expected size of the media, 0 if unknown
    // When the message was posted and last edited, in Unix seconds; 0 if unknown or never.
    std::int64_t date = 0;
    std::int64_t edit_date = 0;
    // The account the record was fetched with: its file handles belong to it.
    int account = 0;
};

// What happened to a channel's posts, as the client hears of it.
struct PostUpdate {
    enum class Kind { added, edited, deleted };
    Kind kind;
    std::int64_t chat_id = 0;
    // added, edited: the post as it now stands. An edit is heard of by its
    // new content alone (TDLib's updateMessageContent): its date and
    // edit_date are 0 there, to be kept from what is known of the post.
    std::optional<MessageRecord> message;
    std::vector<std::int64_t> ids; // deleted: post ids
};

} // namespace chanrelay::telegram
