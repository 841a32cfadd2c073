// Target: the mapping of TDLib's JSON message objects to message records.
// The input is the JSON text of one message object.

#include "telegram/tdlib/record_mapping.hpp"
#include "check.hpp"
#include "telegram/tdlib/json_fields.hpp"

#include <boost/json/parse.hpp>

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace chanrelay;
    using namespace chanrelay::telegram::tdlib;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    boost::system::error_code error;
    const boost::json::value value = boost::json::parse(text, error);
    if (error || !value.is_object()) return 0;
    const boost::json::object& message = value.get_object();

    constexpr std::uint32_t generation = 0xC0FFEE;
    const telegram::MessageRecord record = to_record(message, generation);
    const auto what = [&](std::string_view problem) {
        return [=] { return std::string(problem) + " of " + fuzz::quoted(text); };
    };
    fuzz::check(record.id == to_post_id(integer_field(message, "id")), what("record id"));
    fuzz::check(record.rendering.starts_with(record.text), what("rendering without the text"));
    fuzz::check(record.video.has_value() == (record.video_file_id != 0), what("video without its file"));
    // A handle names the instance that gave it and its file id.
    for (const std::int64_t handle : {record.video_file_id, record.media_file_id}) {
        if (handle == 0) continue;
        const FileReference file = to_file_reference(handle);
        fuzz::check(file.generation == generation && to_file_handle(file) == handle, what("file handle"));
    }
    if (const std::int64_t post = record.id; is_post_id(post))
        fuzz::check(to_post_id(to_message_id(post)) == post, what("post id does not cross back"));
    return 0;
}
