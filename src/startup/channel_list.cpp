/*
 * Builds the default channel list from a comma-separated option or from a file of one item a line.
 * Both paths trim each item and skip empty ones. They pass each item through username, which
 * checks it with telegram::is_username and returns its telegram::channel_key to append. Otherwise
 * it throws ChannelListError naming where the item came from.
 */
#include "startup/channel_list.hpp"

#include "common/split.hpp"
#include "telegram/channel_name.hpp"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace chanrelay {

namespace {

constexpr std::string_view blanks = " \t\r\n";

std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// The username an item names, or ChannelListError saying where it stands.
std::string username(std::string_view item, const std::string& where) {
    const auto name = telegram::username_of(item);
    if (!telegram::is_username(name))
        throw ChannelListError(where + ": '" + std::string(item) +
                               "' is not a channel username (4 to 32 letters, digits and _, "
                               "@name or a t.me link)");
    return telegram::channel_key(name);
}

// A line without its comment: "#" at its start or after a blank starts one.
std::string_view without_comment(std::string_view line) {
    // A '#' inside a word, as in a#b, is kept; "news # daily" is cut at the '#' after the blank,
    // leaving "news ", which trimming turns into "news".
    for (std::size_t at = line.find('#'); at != std::string_view::npos; at = line.find('#', at + 1))
        if (at == 0 || blanks.find(line[at - 1]) != std::string_view::npos) return line.substr(0, at);
    return line;
}

} // namespace

void add_channel_list(std::string_view list, std::vector<std::string>& channels) {
    for (std::string_view item : split_at(list, ','))
        if (auto name = trimmed(item); !name.empty())
            channels.push_back(username(name, "'" + std::string(list) + "'"));
}

void add_channels_file(const std::string& path, std::vector<std::string>& channels) {
    std::error_code ec;
    // Checked first, because opening a directory as an ifstream can succeed and only the reads
    // would fail.
    if (std::filesystem::is_directory(path, ec))
        throw ChannelListError("cannot read '" + path + "': it is a directory");
    std::ifstream file(path);
    if (!file) throw ChannelListError("cannot read '" + path + "': " + std::strerror(errno));
    std::string line;
    // number counts every line read, blank and comment lines included, so an error names the line
    // as an editor shows it.
    for (int number = 1; std::getline(file, line); ++number) {
        std::string_view text = line;
        // Editors on Windows save UTF-8 with a byte order mark.
        if (number == 1 && text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
        if (const auto name = trimmed(without_comment(text)); !name.empty())
            channels.push_back(username(name, path + " line " + std::to_string(number)));
    }
    // bad() means a read error; getline stopping at the end of the file sets only eof and fail.
    if (file.bad()) throw ChannelListError("cannot read '" + path + "': " + std::strerror(errno));
}

} // namespace chanrelay
