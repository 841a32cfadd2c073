// TDLib's message objects as the service's message records, and the numbers
// that cross between the two.
#pragma once

#include "telegram/records.hpp"

#include <boost/json/object.hpp>

#include <cstdint>
#include <optional>

namespace chanrelay::telegram::tdlib {

// TDLib numbers a channel's messages by the post id shifted left by 20 bits.
std::int64_t to_message_id(std::int64_t post_id);
std::int64_t to_post_id(std::int64_t message_id);
// Whether a post id can name a message at all (Telegram's are positive and
// fit 31 bits); no request is made for any other.
bool is_post_id(std::int64_t post_id);

// A record's file handle: TDLib's file id, which is valid only in the TDLib
// instance that gave it, tagged with that instance's generation.
struct FileReference {
    std::uint32_t generation = 0;
    std::int32_t file_id = 0;
};
std::int64_t to_file_handle(FileReference file);
FileReference to_file_reference(std::int64_t handle);

// The size of a TDLib `file` object: exact when known, else TDLib's estimate.
std::int64_t file_size(const boost::json::object& file);

// The record of a TDLib `message` object, its files as handles of the
// instance `generation`.
MessageRecord to_record(const boost::json::object& message, std::uint32_t generation);

// What an update tells of a channel's posts: updateNewMessage,
// updateMessageContent (the post with its new content alone) and
// updateDeleteMessages (permanent deletions only; TDLib also reports
// messages it merely drops from its cache). Nothing for any other update.
std::optional<PostUpdate> to_post_update(const boost::json::object& update, std::uint32_t generation);

} // namespace chanrelay::telegram::tdlib
