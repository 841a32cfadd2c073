// How callers and operators name a channel (/api/search, the default list,
// the post index): its username, "@name", or a link t.me/name, https://t.me/name or
// https://t.me/s/name (the channel's web preview). Telegram compares
// usernames without case, so one channel has one key however it is written.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace chanrelay::telegram {

// The username the reference names ("@Beta" and "https://t.me/s/Beta/" give
// "Beta"); any other text is given back as it is.
std::string_view username_of(std::string_view reference);

// A username as Telegram forms them: 4 to 32 letters, digits and underscores,
// starting with a letter and not ending with an underscore.
bool is_username(std::string_view name);

// The key one channel has however it is written: the username, lower-cased.
std::string channel_key(std::string_view reference);

// The channels' keys in their first order, each once.
std::vector<std::string> distinct_channels(const std::vector<std::string>& references);

} // namespace chanrelay::telegram
