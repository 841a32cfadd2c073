/*
 * Turns TDLib's JSON messages and updates into the service's records, and converts the ids that
 * pass between the two. to_record reads a message's own text and collects its URLs into the
 * rendering. It then picks out a streamable video (a video, or a document of a video MIME type)
 * and a fetchable media file, and tags each file id with the caller's instance generation through
 * to_file_handle. to_post_update sends new and edited messages through to_record, turns permanent
 * deletions into a list of post ids, and returns nothing for any other update. Each object and
 * array lookup is checked for a null pointer before use.
 */
#include "telegram/tdlib/record_mapping.hpp"

#include "telegram/tdlib/json_fields.hpp"

#include <algorithm>
#include <cctype>
#include <limits>
#include <set>
#include <string_view>

namespace chanrelay::telegram::tdlib {

namespace json = boost::json;

namespace {

// Bits of a TDLib message id that lie below the post id: post 7 is message 7 << 20 = 7340032.
constexpr int message_id_shift = 20;
// 2^31 - 1 = 2147483647, the largest post id that is_post_id accepts.
constexpr std::int64_t last_post_id = (std::int64_t{1} << 31) - 1;

// Contents that carry a file besides text.
const std::set<std::string_view> media_contents = {
    "messagePhoto", "messageVideo",     "messageDocument",  "messageAnimation",
    "messageAudio", "messageVoiceNote", "messageVideoNote", "messageSticker",
};

// Lowercases only the MIME type's characters while comparing them with the lowercase prefix, so
// "Video/MP4" matches; a type shorter than six characters fails before std::equal can read past
// its end.
bool is_video_mime_type(std::string_view mime_type) {
    constexpr std::string_view prefix = "video/";
    return mime_type.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), mime_type.begin(),
                      [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); });
}

// Maps an empty field to no value, so a record's optional strings are either absent or non-empty.
std::optional<std::string> present(std::string_view text) {
    if (text.empty()) return std::nullopt;
    return std::string(text);
}

// The message's own words: the text of a text message, else the caption.
const json::object* formatted_text_of(const json::object& content) {
    if (type_of(content) == "messageText") return object_field(content, "text");
    return object_field(content, "caption");
}

// Appends the URL of each hidden text link on its own line; entities of other types and entries
// that are not objects are passed over. Example: text "Read" with one textEntityTypeTextUrl whose
// url is "u" renders as "Read\nu".
void add_text_url_entities(const json::object& text, std::string& rendering) {
    const json::array* entities = array_field(text, "entities");
    if (!entities) return;
    for (const json::value& entity : *entities) {
        const json::object* entity_object = entity.if_object();
        const json::object* type = entity_object ? object_field(*entity_object, "type") : nullptr;
        if (type && type_of(*type) == "textEntityTypeTextUrl")
            (rendering += '\n') += string_field(*type, "url");
    }
}

// Appends the link preview's URL on a new line, only when the preview exists and its URL is
// non-empty.
void add_link_preview(const json::object& content, std::string& rendering) {
    const json::object* preview = object_field(content, "link_preview");
    if (preview && !string_field(*preview, "url").empty())
        (rendering += '\n') += string_field(*preview, "url");
}

// Walks the inline keyboard row by row and appends each URL button's address on a new line, in row
// and button order; other markup types, non-array rows and other button types add nothing.
void add_url_buttons(const json::object& message, std::string& rendering) {
    const json::object* markup = object_field(message, "reply_markup");
    if (!markup || type_of(*markup) != "replyMarkupInlineKeyboard") return;
    const json::array* rows = array_field(*markup, "rows");
    if (!rows) return;
    for (const json::value& row : *rows) {
        if (!row.is_array()) continue;
        for (const json::value& button : row.get_array()) {
            const json::object* button_object = button.if_object();
            const json::object* type = button_object ? object_field(*button_object, "type") : nullptr;
            if (type && type_of(*type) == "inlineKeyboardButtonTypeUrl")
                (rendering += '\n') += string_field(*type, "url");
        }
    }
}

// The file the service would fetch into memory: a photo's largest size, a
// document or an animation. Videos are streamed, never fetched whole.
const json::object* media_file_of(const json::object& content) {
    std::string_view type = type_of(content);
    if (type == "messagePhoto") {
        const json::object* photo = object_field(content, "photo");
        const json::array* sizes = photo ? array_field(*photo, "sizes") : nullptr;
        if (!sizes) return nullptr;
        const json::object* largest = nullptr;
        // Starts below any real area, so a size of area 0 is still taken when it is the only one
        // with a file.
        std::int64_t largest_area = -1;
        for (const json::value& size : *sizes) {
            const json::object* size_object = size.if_object();
            // Sizes without a photo file object are skipped, so the result is a file object or
            // null.
            if (!size_object || !object_field(*size_object, "photo")) continue;
            // Sizes come from outside: compare areas without overflowing.
            std::int64_t area = 0;
            // A product that overflows saturates at the int64 maximum and so wins the comparison
            // instead of wrapping to a small or negative area.
            if (__builtin_mul_overflow(integer_field(*size_object, "width"),
                                       integer_field(*size_object, "height"), &area))
                area = std::numeric_limits<std::int64_t>::max();
            // With >=, the later of two equal areas wins.
            if (area >= largest_area) { // TDLib lists sizes smallest first
                largest_area = area;
                largest = object_field(*size_object, "photo");
            }
        }
        return largest;
    }
    if (type == "messageAnimation") {
        const json::object* animation = object_field(content, "animation");
        return animation ? object_field(*animation, "animation") : nullptr;
    }
    if (type == "messageDocument") {
        const json::object* document = object_field(content, "document");
        // A document of a video type is left to video_of, so a document is never both the media
        // file and the video.
        if (!document || is_video_mime_type(string_field(*document, "mime_type"))) return nullptr;
        return object_field(*document, "document");
    }
    return nullptr;
}

// The video of a message: a video, or a document of a video type; its
// description (video or document object) and its file.
std::pair<const json::object*, const json::object*> video_of(const json::object& content) {
    std::string_view type = type_of(content);
    const json::object* described = nullptr;
    // Names the file object inside the described object: "video" for a video, "document" for a
    // document.
    const char* file_key = nullptr;
    if (type == "messageVideo") {
        described = object_field(content, "video");
        file_key = "video";
    } else if (type == "messageDocument") {
        described = object_field(content, "document");
        // A document of any other type is dropped here, which leaves the result empty.
        if (described && !is_video_mime_type(string_field(*described, "mime_type"))) described = nullptr;
        file_key = "document";
    }
    const json::object* file = described ? object_field(*described, file_key) : nullptr;
    // Both pointers are null together, so a caller may test the file alone and then dereference
    // the description.
    if (!file) return {nullptr, nullptr};
    return {described, file};
}

} // namespace

// A size of zero or less counts as unknown and falls back to expected_size.
std::int64_t file_size(const json::object& file) {
    std::int64_t size = integer_field(file, "size");
    return size > 0 ? size : integer_field(file, "expected_size");
}

std::int64_t to_message_id(std::int64_t post_id) { return post_id << message_id_shift; }

// Drops the low 20 bits, so every message id from 7340032 to 8388607 maps to post 7.
std::int64_t to_post_id(std::int64_t message_id) { return message_id >> message_id_shift; }

// Rejects 0, negative ids and anything above 2147483647.
bool is_post_id(std::int64_t post_id) { return post_id > 0 && post_id <= last_post_id; }

// Places the generation in the high 32 bits and the file id's bit pattern in the low 32; casting
// the id to uint32 first keeps a negative id from sign-extending over the generation. Example:
// generation 3 and file id 5 give 3 << 32 | 5 = 12884901893.
std::int64_t to_file_handle(FileReference file) {
    return static_cast<std::int64_t>(file.generation) << 32 | static_cast<std::uint32_t>(file.file_id);
}

// Inverse of to_file_handle: the high half becomes the generation and the low half is read back as
// a signed id, so file id -1 round-trips through 0xFFFFFFFF.
FileReference to_file_reference(std::int64_t handle) {
    return {static_cast<std::uint32_t>(static_cast<std::uint64_t>(handle) >> 32),
            static_cast<std::int32_t>(static_cast<std::uint32_t>(handle))};
}

MessageRecord to_record(const json::object& message, std::uint32_t generation) {
    MessageRecord record;
    // TDLib's message id is turned back into a post id, so record.id is the post number.
    record.id = to_post_id(integer_field(message, "id"));
    record.chat_id = integer_field(message, "chat_id");
    record.date = integer_field(message, "date");
    record.edit_date = integer_field(message, "edit_date");

    // An empty object used when the message has no content, so the helpers below work on a
    // reference rather than a null pointer; it is static so the reference stays valid after the
    // call.
    static const json::object no_content;
    const json::object* content_field = object_field(message, "content");
    const json::object& content = content_field ? *content_field : no_content;

    const json::object* text = formatted_text_of(content);
    record.text = text ? std::string(string_field(*text, "text")) : std::string();
    // The rendering starts as the plain text and then gains, in order, the hidden link URLs, the
    // preview URL and the button URLs, each on a new line.
    record.rendering = record.text;
    if (text) add_text_url_entities(*text, record.rendering);
    add_link_preview(content, record.rendering);
    add_url_buttons(message, record.rendering);

    // has_media follows the content type alone, so a sticker or a voice note sets it even though
    // neither video nor media_file_id is filled in.
    record.has_media = media_contents.contains(type_of(content));
    // Every handle carries the generation passed in, which ties it to the TDLib instance that
    // numbered the file.
    auto file_handle = [generation](const json::object& file) {
        return to_file_handle({generation, static_cast<std::int32_t>(integer_field(file, "id"))});
    };
    if (auto [described, file] = video_of(content); file) {
        const json::object* remote = object_field(*file, "remote");
        // The MIME type and file name come from the video or document object, and the size and
        // remote unique_id come from its file; without a remote object, unique_id is empty.
        record.video = VideoInfo{file_size(*file), present(string_field(*described, "mime_type")),
                                 present(string_field(*described, "file_name")),
                                 std::string(remote ? string_field(*remote, "unique_id") : "")};
        record.video_file_id = file_handle(*file);
    }
    // Runs apart from the video branch, yet media_file_of and video_of never both find a file in
    // the same content.
    if (const json::object* file = media_file_of(content)) {
        record.media_file_id = file_handle(*file);
        record.media_size = file_size(*file);
    }
    return record;
}

std::optional<PostUpdate> to_post_update(const json::object& update, std::uint32_t generation) {
    const std::string_view type = type_of(update);
    // A new message maps whole through to_record, and the update's chat id is taken from the
    // record.
    if (type == "updateNewMessage") {
        const json::object* message = object_field(update, "message");
        if (!message) return std::nullopt;
        MessageRecord record = to_record(*message, generation);
        return PostUpdate{PostUpdate::Kind::added, record.chat_id, std::move(record), {}};
    }
    if (type == "updateMessageContent") {
        const json::object* content = object_field(update, "new_content");
        if (!content) return std::nullopt;
        // The message holds only the id, chat id and new content, so the record gets no date, edit
        // date or reply markup from this update, and its rendering has no button URLs.
        json::object message{{"id", integer_field(update, "message_id")},
                             {"chat_id", integer_field(update, "chat_id")},
                             {"content", *content}};
        MessageRecord record = to_record(message, generation);
        return PostUpdate{PostUpdate::Kind::edited, record.chat_id, std::move(record), {}};
    }
    if (type == "updateDeleteMessages") {
        const json::value* permanent = update.if_contains("is_permanent");
        // Only a boolean is_permanent that is true counts; a missing, non-boolean or false value
        // yields no update.
        if (!permanent || !permanent->is_bool() || !permanent->get_bool()) return std::nullopt;
        PostUpdate deleted{PostUpdate::Kind::deleted, integer_field(update, "chat_id"), std::nullopt, {}};
        // Ids that are not int64 are skipped; a missing array leaves ids empty, but the deletion
        // is still returned.
        if (const json::array* ids = array_field(update, "message_ids"))
            for (const json::value& id : *ids)
                if (id.is_int64()) deleted.ids.push_back(to_post_id(id.get_int64()));
        return deleted;
    }
    return std::nullopt;
}

} // namespace chanrelay::telegram::tdlib
