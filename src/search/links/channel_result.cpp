#include "search/links/channel_result.hpp"

#include "search/links/pattern.hpp"
#include "search/links/title.hpp"

#include <charconv>
#include <cstdint>
#include <cstring>

namespace chanrelay::search {

namespace {

constexpr std::string_view separator = "://";

// The text being built, with the positions of every "://" in it, so that the
// substring test of a link need only look where the link's own "://" could
// stand. Every link holds "://" right after its scheme ("http" or "https"),
// so an occurrence of the link at position o has "://" at o + 4 or o + 5:
// trying each recorded "://" is exactly the substring test on the whole text.
struct AllTexts {
    std::string text;
    std::vector<std::size_t> separators;
    std::size_t indexed = 0; // text[0, indexed) has been searched for "://"

    void index() {
        // A "://" may straddle the previous end, so look from two bytes before it.
        const std::string_view t = text;
        for (std::size_t q = t.find(separator, indexed >= 2 ? indexed - 2 : 0); q != std::string_view::npos;
             q = t.find(separator, q + 1))
            separators.push_back(q);
        indexed = text.size();
    }

    bool contains_link(std::string_view link) const noexcept {
        const std::size_t scheme = link.size() > 4 && link[4] == ':' ? 4 : 5;
        const std::size_t n = link.size();
        // The last bytes of a link (its share code or tail) differ most, so
        // they are compared first.
        std::uint64_t tail = 0;
        if (n >= 8) std::memcpy(&tail, link.data() + n - 8, 8);
        for (const std::size_t q : separators) {
            if (q < scheme) continue;
            const std::size_t o = q - scheme;
            if (o + n > text.size()) continue;
            if (n >= 8) {
                std::uint64_t here;
                std::memcpy(&here, text.data() + o + n - 8, 8);
                if (here != tail) continue;
            }
            if (std::memcmp(text.data() + o, link.data(), n) == 0) return true;
        }
        return false;
    }
};

} // namespace

std::string get_all_messages_text(bool pic, std::string_view channelUsername,
                                  const std::vector<chanrelay::telegram::MessageRecord>& messages) {
    AllTexts all_texts;
    all_texts.text.reserve(channelUsername.size() + 3 + 256 * messages.size());
    all_texts.text.append(channelUsername).append("$$$");
    all_texts.index();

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
            if (all_texts.contains_link(link)) continue;
            std::string& t = all_texts.text;
            t.append(link);
            if (pic) t.append("@").append(id, id_length);
            t.append("$$").append(title).append("##");
            all_texts.index();
        }
    }
    std::string result = std::move(all_texts.text);
    if (result.ends_with("##")) result.resize(result.size() - 2);
    return result;
}

} // namespace chanrelay::search
