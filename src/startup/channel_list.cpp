#include "startup/channel_list.hpp"

#include "common/split.hpp"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace chanrelay {

namespace {

std::string_view trimmed(std::string_view text) {
    constexpr std::string_view blanks = " \t\r\n";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

} // namespace

void add_channel_list(std::string_view list, std::vector<std::string>& channels) {
    for (std::string_view item : split_at(list, ','))
        if (auto name = trimmed(item); !name.empty()) channels.emplace_back(name);
}

void add_channels_file(const std::string& path, std::vector<std::string>& channels) {
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec))
        throw ChannelListError("cannot read '" + path + "': it is a directory");
    std::ifstream file(path);
    if (!file) throw ChannelListError("cannot read '" + path + "': " + std::strerror(errno));
    std::string line;
    while (std::getline(file, line)) {
        const auto name = trimmed(line);
        if (!name.empty() && name.front() != '#') channels.emplace_back(name);
    }
    if (file.bad()) throw ChannelListError("cannot read '" + path + "': " + std::strerror(errno));
}

} // namespace chanrelay
