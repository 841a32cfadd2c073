// The default channels of /api/search, as --channels and --channels-file
// give them.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace chanrelay {

struct ChannelListError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Both append each channel's key (search/channel_name: "@Beta" and
// "https://t.me/s/beta" give "beta") and throw ChannelListError for an item
// that names no username.

// The items of a comma-separated list, trimmed, empty ones skipped.
void add_channel_list(std::string_view list, std::vector<std::string>& channels);

// One item a line, trimmed: a byte order mark before the first line is
// skipped, "#" at a line's start or after a blank starts a comment, blank
// lines are skipped. The error names the file and the line; it is also
// thrown when the file cannot be read.
void add_channels_file(const std::string& path, std::vector<std::string>& channels);

} // namespace chanrelay
