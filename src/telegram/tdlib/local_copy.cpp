#include "telegram/tdlib/local_copy.hpp"

#include "telegram/tdlib/json_fields.hpp"

namespace chanrelay::telegram::tdlib {

void LocalCopy::take(const boost::json::object& file) {
    const boost::json::object* local = object_field(file, "local");
    if (local == nullptr) return;
    size = integer_field(file, "size");
    path = std::string(string_field(*local, "path"));
    download_offset = integer_field(*local, "download_offset");
    prefix_size = integer_field(*local, "downloaded_prefix_size");
    downloading = bool_field(*local, "is_downloading_active");
    completed = bool_field(*local, "is_downloading_completed");
    changed.notify();
}

} // namespace chanrelay::telegram::tdlib
