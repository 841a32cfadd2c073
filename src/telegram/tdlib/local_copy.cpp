/*
 * take() copies the local part of a TDLib file object and wakes waiters on `changed`, forget()
 * clears it, and ready_from() turns the download window and prefix into bytes readable at an
 * offset.
 */
#include "telegram/tdlib/local_copy.hpp"

#include "telegram/tdlib/json_fields.hpp"

#include <algorithm>

namespace chanrelay::telegram::tdlib {

void LocalCopy::take(const boost::json::object& file) {
    const boost::json::object* local = object_field(file, "local");
    // A file object without "local" leaves every field, the counter and the waiters untouched.
    if (local == nullptr) return;
    size = integer_field(file, "size");
    path = std::string(string_field(*local, "path"));
    download_offset = integer_field(*local, "download_offset");
    prefix_size = integer_field(*local, "downloaded_prefix_size");
    downloading = bool_field(*local, "is_downloading_active");
    completed = bool_field(*local, "is_downloading_completed");
    ++updates;
    changed.notify();
}

void LocalCopy::forget() {
    path.clear();
    download_offset = 0;
    prefix_size = 0;
    downloading = false;
    completed = false;
}

std::int64_t LocalCopy::ready_from(std::int64_t offset) const {
    if (path.empty()) return 0;
    if (completed) return std::max<std::int64_t>(0, size - offset);
    // For a window at 1000 with a 500-byte prefix: offset 1200 gives 300, offset 900 gives 0,
    // since nothing is known before 1000.
    if (download_offset > offset) return 0;
    return std::max<std::int64_t>(0, download_offset + prefix_size - offset);
}

} // namespace chanrelay::telegram::tdlib
