/*
 * Turns the messages found in each searched channel into the JSON answer of the search API.
 * api_data keeps the posts that carry share links of the wanted types and that pass the include
 * and exclude words. It gives each one a title, a time, tags and an optional picture link, then
 * sorts the posts newest first. It writes them as a per-post results list, as a per-type merged
 * list of unique URLs, or as both.
 */
#include "search/api_answer.hpp"

#include "search/links/scan.hpp"
#include "search/links/share_links.hpp"
#include "search/links/title.hpp"

#include <boost/json/array.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <unordered_map>
#include <unordered_set>

namespace chanrelay::search {

namespace json = boost::json;

// With a key, the link is signed and expires image_link_lifetime after now; without one it is a
// plain /down URL.
std::string post_image_url(std::string_view channel, std::int64_t post_id, const http::MediaLinkKey* link_key,
                           http::UnixSeconds now) {
    if (link_key)
        return http::sign_media_link(
            *link_key, "/down", {{"id", std::to_string(post_id)}, {"channelUsername", std::string(channel)}},
            now + image_link_lifetime);
    // Only unreserved characters stay unescaped, so a channel name cannot add its own query
    // parameters.
    return "/down?id=" + std::to_string(post_id) +
           "&channelUsername=" + boost::urls::encode(channel, boost::urls::unreserved_chars);
}

std::string utc_datetime(std::int64_t unix_seconds) {
    using namespace std::chrono;
    // floor rounds toward the past, so a time before the epoch still gets a non-negative time of
    // day. Example: 90061 seconds is one day, one hour, one minute and one second, written with
    // the time 01:01:01.
    const sys_seconds time{seconds(unix_seconds)};
    const auto day = floor<days>(time);
    const year_month_day date{day};
    const hh_mm_ss clock{time - day};
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(date.year()),
                       static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                       clock.hours().count(), clock.minutes().count(), clock.seconds().count());
}

namespace {

// Decodes one code point at a time; empty text counts as blank.
bool blank(std::string_view text) {
    const char* p = text.data();
    const char* end = p + text.size();
    while (p < end) {
        const Utf8Char ch = decode_utf8(p, end);
        if (!is_whitespace(ch.code_point)) return false;
        p += ch.length;
    }
    return true;
}

std::string_view trim(std::string_view text) {
    // Whitespace is trimmed as ASCII and the ideographic space, the ones a
    // post's line carries around its title.
    constexpr std::string_view ideographic = "\u3000";
    // Loops until neither end changes, so mixed runs, such as a tab beside an ideographic space,
    // are removed completely.
    for (;;) {
        if (!text.empty() && detail::ascii_whitespace(static_cast<unsigned char>(text.front()))) {
            text.remove_prefix(1);
        } else if (!text.empty() && detail::ascii_whitespace(static_cast<unsigned char>(text.back()))) {
            text.remove_suffix(1);
        } else if (text.starts_with(ideographic)) {
            text.remove_prefix(ideographic.size());
        } else if (text.ends_with(ideographic)) {
            text.remove_suffix(ideographic.size());
        } else {
            return text;
        }
    }
}

// ASCII letters without regard to case; other bytes exactly.
bool contains_ci(std::string_view text, std::string_view word) {
    // Only A to Z are folded, so multibyte UTF-8 sequences are compared byte for byte; an empty
    // word matches any non-empty text.
    const auto fold = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c | 0x20 : c; };
    return std::search(text.begin(), text.end(), word.begin(), word.end(), [&](char a, char b) {
               return fold(static_cast<unsigned char>(a)) == fold(static_cast<unsigned char>(b));
           }) != text.end();
}

// Example: with include [a, b], a post holding either word is kept, and any exclude word in the
// title or the text drops it, even when an include word matched.
bool kept_by_filter(const ApiQuery& query, std::string_view title, std::string_view content) {
    const auto holds = [&](const std::string& word) {
        return contains_ci(title, word) || contains_ci(content, word);
    };
    if (!query.include.empty() && std::none_of(query.include.begin(), query.include.end(), holds))
        return false;
    return std::none_of(query.exclude.begin(), query.exclude.end(), holds);
}

// One post with the links the answer keeps from it.
struct Post {
    // channel and record point into the caller's channels, so a Post is valid only while api_data
    // runs.
    const std::string* channel;
    const telegram::MessageRecord* record;
    std::int64_t time; // the edit date when edited, else the date
    std::string title;
    std::vector<ShareLink> links;
    std::string datetime; // `time` as the answer writes it
    std::string image;    // the post's picture through /down; "" when none
};

// Zero or one entry, matching whether the post has a picture link.
json::array images_of(const Post& post, const json::storage_ptr& sp) {
    json::array images(sp);
    if (!post.image.empty()) images.emplace_back(post.image);
    return images;
}

// Each link repeats the post's datetime and title, so it can be read on its own.
json::object result_of(const Post& post, const json::storage_ptr& sp) {
    json::array links(sp);
    for (const ShareLink& link : post.links)
        links.emplace_back(json::object({{"type", link.type},
                                         {"url", link.url},
                                         {"password", link.password},
                                         {"datetime", post.datetime},
                                         {"work_title", post.title}},
                                        sp));
    json::array tags(sp);
    for (auto& tag : hashtags(post.record->text))
        tags.emplace_back(tag);
    // Joins channel and message id, so posts of different channels that share an id stay apart.
    return json::object({{"message_id", std::to_string(post.record->id)},
                         {"unique_id", *post.channel + "-" + std::to_string(post.record->id)},
                         {"channel", *post.channel},
                         {"datetime", post.datetime},
                         {"title", post.title},
                         {"content", post.record->text},
                         {"links", std::move(links)},
                         {"tags", std::move(tags)},
                         {"images", images_of(post, sp)}},
                        sp);
}

} // namespace

// The movie description is tried first; only when it is blank is the first non-blank line used,
// trimmed.
std::string post_title(std::string_view text) {
    std::string title = extract_movie_description(text);
    if (!blank(title)) return title;
    std::size_t start = 0;
    // The <= lets the last segment after the final newline be read, even when it is empty; empty
    // text, or text of only blank lines, gives an empty title.
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = text.substr(start, end - start);
        if (!blank(line)) return std::string(trim(line));
        // When end is the text's length, this moves past it and ends the loop.
        start = end + 1;
    }
    return {};
}

std::vector<std::string> hashtags(std::string_view text) {
    std::vector<std::string> tags;
    const char* const end = text.data() + text.size();
    // Only an ASCII word byte before the '#' blocks a tag; a '#' that follows a byte of a
    // multibyte character still starts one.
    for (std::size_t at = text.find('#'); at != std::string_view::npos; at = text.find('#', at + 1)) {
        // "#" inside a word ("C#", "a#b") starts no tag.
        if (at > 0 && static_cast<unsigned char>(text[at - 1]) < 0x80 &&
            detail::ascii_word[static_cast<unsigned char>(text[at - 1])])
            continue;
        const char* start = text.data() + at + 1;
        // The tag is the run that scan_run finds after the '#'; an empty run, as after a lone '#',
        // is skipped.
        const char* stop = scan::scan_run<false>(start, end);
        if (stop == start) continue;
        std::string tag(start, stop);
        // Duplicates are kept once, in order of first appearance.
        if (std::find(tags.begin(), tags.end(), tag) == tags.end()) tags.push_back(std::move(tag));
    }
    return tags;
}

json::object api_data(const ApiQuery& query, const std::vector<ChannelRecords>& channels, bool picNone,
                      const json::storage_ptr& sp, const http::MediaLinkKey* link_key) {
    // The clock is read only when links will be signed; otherwise the 0 is never used.
    const http::UnixSeconds now = link_key ? http::unix_now() : 0;
    std::vector<Post> posts;
    for (const ChannelRecords& channel : channels) {
        // A channel with a null record list adds nothing.
        if (!channel.records) continue;
        // Channels come once each; a channel's search may still give a post twice.
        std::unordered_set<std::int64_t> seen_posts;
        for (const telegram::MessageRecord& record : *channel.records) {
            if (!seen_posts.insert(record.id).second) continue;
            Post post{
                &channel.channel, &record, record.edit_date ? record.edit_date : record.date, {}, {}, {}, {}};
            std::vector<ShareLink> found;
            // Every link in the post's rendering is gathered first, then filtered by type.
            find_share_links(record.rendering, found);
            // A link the post shows twice (in its text and on a button) counts once.
            for (const ShareLink& link : found) {
                // An empty cloud_types set keeps every type.
                if (!query.cloud_types.empty() && !query.cloud_types.contains(std::string(link.type)))
                    continue;
                const auto same = [&](const ShareLink& kept) { return kept.url == link.url; };
                // The first occurrence of a URL is kept, and a later one only supplies a password
                // when the kept one had none. Example: a text link without a code plus a button
                // with a code give one link that has the code.
                auto kept = std::find_if(post.links.begin(), post.links.end(), same);
                if (kept == post.links.end())
                    post.links.push_back(link);
                else if (kept->password.empty())
                    kept->password = link.password;
            }
            // A post with no kept links is dropped before any title or filter work is done.
            if (post.links.empty()) continue;
            post.title = post_title(record.text);
            // The words are checked against the computed title and the raw text, not against the
            // rendering.
            if (!kept_by_filter(query, post.title, record.text)) continue;
            post.datetime = utc_datetime(post.time);
            // The post's own picture, which /down serves: media that is not a video.
            if (!picNone && record.has_media && !record.video && record.media_file_id != 0)
                post.image = post_image_url(channel.channel, record.id, link_key, now);
            posts.push_back(std::move(post));
        }
    }
    // Sorted by pointer: a post is large to move.
    std::vector<const Post*> newest_first;
    // posts no longer grows after this point, so the pointers taken into it stay valid.
    newest_first.reserve(posts.size());
    for (const Post& post : posts)
        newest_first.push_back(&post);
    // Ties on time go to the higher message id; where both are equal, stable_sort keeps the order
    // of channels and records.
    std::stable_sort(newest_first.begin(), newest_first.end(), [](const Post* a, const Post* b) {
        return a->time != b->time ? a->time > b->time : a->record->id > b->record->id;
    });

    json::object data(sp);
    data["total"] = 0; // first in the answer; set below
    std::size_t total = 0;
    // Results are written unless only the merged shape was asked for, and merged lists unless only
    // results were, so any other shape gets both.
    if (query.res != ResultShape::merge) {
        json::array results(sp);
        for (const Post* post : newest_first)
            results.emplace_back(result_of(*post, sp));
        total = results.size();
        data["results"] = std::move(results);
    }
    if (query.res != ResultShape::results) {
        std::map<std::string_view, json::array> by_type;
        // Each URL's entry, by its type's list and place there: a later post
        // that gives the code the first one lacked fills it in.
        std::unordered_map<std::string_view, std::pair<json::array*, std::size_t>> seen_urls;
        std::size_t entries = 0;
        // Newest posts come first, so each URL's entry takes its note, time and source from the
        // newest post that has it; older posts can only fill in an empty password.
        for (const Post* post_in_order : newest_first)
            for (const Post& post = *post_in_order; const ShareLink& link : post.links) {
                if (auto seen = seen_urls.find(link.url); seen != seen_urls.end()) {
                    json::value& password =
                        (*seen->second.first)[seen->second.second].as_object()["password"];
                    if (password.as_string().empty()) password = link.password;
                    continue;
                }
                // try_emplace creates the type's array, with the answer's storage, only the first
                // time that type appears.
                auto [list, _] = by_type.try_emplace(link.type, sp);
                // The array pointer stays valid because std::map never moves its elements, and the
                // index stays valid because these arrays are only appended to.
                seen_urls.emplace(link.url, std::pair(&list->second, list->second.size()));
                list->second.emplace_back(json::object({{"url", link.url},
                                                        {"password", link.password},
                                                        {"note", post.title},
                                                        {"datetime", post.datetime},
                                                        {"source", "tg:" + *post.channel},
                                                        {"images", images_of(post, sp)}},
                                                       sp));
                ++entries;
            }
        json::object merged(sp);
        // Types are written in share_types order, and a type not listed there is not copied.
        for (std::string_view type : share_types)
            if (auto it = by_type.find(type); it != by_type.end()) merged[type] = std::move(it->second);
        // Only the merge-only shape counts merged entries, which are unique URLs; any shape with
        // results counts posts.
        if (query.res == ResultShape::merge) total = entries;
        data["merged_by_type"] = std::move(merged);
    }
    data["total"] = total;
    return data;
}

} // namespace chanrelay::search
