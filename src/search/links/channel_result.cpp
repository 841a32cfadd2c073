#include "search/links/channel_result.hpp"

#include "search/links/pattern.hpp"
#include "search/links/title.hpp"

#include <charconv>
#include <cstring>

namespace chanrelay::search {

namespace {

// Whether `needle` (not empty) occurs in `haystack`.
bool contains(std::string_view haystack, std::string_view needle) noexcept {
    return ::memmem(haystack.data(), haystack.size(), needle.data(), needle.size()) != nullptr;
}

} // namespace

std::string get_all_messages_text(bool pic, std::string_view channelUsername,
                                  const std::vector<chanrelay::telegram::MessageRecord>& messages) {
    std::string all_texts;
    all_texts.reserve(channelUsername.size() + 3 + 256 * messages.size());
    all_texts.append(channelUsername).append("$$$");

    std::vector<std::string_view> links;
    for (const auto& message : messages) {
        // The title first, for every message, whether or not it has links.
        const std::string title = extract_movie_description(message.text);
        links.clear();
        find_links(message.rendering, links);
        if (links.empty()) continue;

        char id[24];
        std::size_t id_length = 0;
        if (pic) id_length = static_cast<std::size_t>(std::to_chars(id, id + sizeof id, message.id).ptr - id);

        for (std::string_view link : links) {
            if (contains(all_texts, link)) continue;
            all_texts.append(link);
            if (pic) all_texts.append("@").append(id, id_length);
            all_texts.append("$$").append(title).append("##");
        }
    }
    if (all_texts.ends_with("##")) all_texts.resize(all_texts.size() - 2);
    return all_texts;
}

} // namespace chanrelay::search
