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

// Appends the usernames of a comma-separated list, trimmed, empty ones skipped.
void add_channel_list(std::string_view list, std::vector<std::string>& channels);

// Appends the usernames of a file: one a line, trimmed; blank lines and
// lines starting with "#" are skipped. Throws ChannelListError when the file
// cannot be read.
void add_channels_file(const std::string& path, std::vector<std::string>& channels);

} // namespace chanrelay
