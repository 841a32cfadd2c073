// The channel result: the channel username, "$$$", then one entry
// per share link found (link, "@" and message id when `pic`, "$$", title),
// entries separated by "##".
#pragma once

#include "telegram/records.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace chanrelay::search {

// Builds the channel result from the message records in the order the
// Telegram client returned them. The title comes from each record's `text`
// ("" counts as a text without title), the links from its `rendering`. A
// link that already occurs anywhere in the text built so far (case-sensitive
// substring test) makes no entry.
std::string get_all_messages_text(bool pic, std::string_view channelUsername,
                                  const std::vector<chanrelay::telegram::MessageRecord>& messages);

} // namespace chanrelay::search
