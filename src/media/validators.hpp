// The validators of a /video answer, which let a player resume a download
// with If-Range: a strong entity tag from the file's Telegram-wide unique id
// and the date the message was posted (or last edited).
#pragma once

#include "telegram/records.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace chanrelay::media {

struct Validators {
    std::optional<std::string> etag;         // with its quotes; nothing when the file has no usable id
    std::optional<std::int64_t> modified_at; // Unix seconds; nothing when the date is unknown
    // Whether `modified_at` may stand for the bytes in If-Range: only when
    // the message was never edited, since an edit may replace the video
    // more than once within the second an edit date names.
    bool date_is_strong = false;
};

Validators validators_of(const telegram::MessageRecord& message);

// ETag and Last-Modified, in that order, for those that are known.
void add_validator_headers(std::vector<std::pair<std::string, std::string>>& headers,
                           const Validators& validators);

// Whether an If-Range value lets the Range header count: an entity tag that
// equals ours in the strong comparison, or a date equal to our
// Last-Modified where that date is strong. A weak tag, another tag or date,
// or a value that is neither never matches.
bool if_range_matches(std::string_view value, const Validators& validators);

// A time in the preferred HTTP-date form, e.g. "Sun, 06 Nov 1994 08:49:37 GMT".
std::string http_date(std::int64_t unix_seconds);
// An HTTP-date in any of its three forms (IMF-fixdate, RFC 850, asctime), as
// Unix seconds; nothing when the text is none of them.
std::optional<std::int64_t> parse_http_date(std::string_view text);

} // namespace chanrelay::media
