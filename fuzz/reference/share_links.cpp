/*
 * Builds the PCRE2 reference for share links. One pattern, compiled once, joins a row of hosts and
 * path shapes per link kind. It is matched against the rendering with invalid UTF-8 masked byte
 * for byte, so offsets match the unmasked text. ReferenceLinks gives every non-overlapping match
 * left to right, and the anchored match at one offset. reference_channel_result assembles a
 * channel result string from those links and each message's title.
 */
#include "reference/share_links.hpp"

#include "reference/character_classes.hpp"
#include "search/links/title.hpp"

#include <initializer_list>

namespace chanrelay::fuzz {

namespace {

// `text` as a pattern: ASCII letters in either case (ASCII only, which
// "(?i)" with Unicode properties is not: it would fold the Kelvin sign and
// the long s), ASCII punctuation escaped, everything else as it is.
std::string literal(std::string_view text) {
    std::string out;
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        // For example, "/s/" becomes "\/[sS]\/". The bytes of a non-ASCII character like "：" pass
        // through raw.
        if (b >= 'a' && b <= 'z') {
            out += {'[', c, static_cast<char>(c - 'a' + 'A'), ']'};
        } else if (b < 0x80 && !(b >= '0' && b <= '9')) {
            out += {'\\', c};
        } else {
            out += c;
        }
    }
    return out;
}

std::string one_of(std::initializer_list<std::string_view> hosts) {
    std::string out;
    for (const std::string_view host : hosts)
        out += (out.empty() ? "(?:" : "|") + literal(host);
    return out + ")";
}

const Regex& link_pattern() {
    static const Regex pattern = [] {
        const std::string word = "[" + std::string(word_characters()) + "]";
        const std::string code = word + "++"; // a run is never shortened for a tail
        const std::string code_or_hyphen = "[" + std::string(word_characters()) + "\\-]++";
        // Possibly empty: everything up to the first whitespace character or "#".
        const std::string up_to_whitespace_or_hash = "[^" + std::string(whitespace_characters()) + "#]*";
        const std::string rows[] = {
            one_of({"www.alipan.com", "www.aliyundrive.com", "pan.quark.cn", "drive.uc.cn"}) +
                literal("/s/") + code + "(?:" + literal("?public=1") + ")?",
            one_of({"115.com", "115cdn.com", "anxia.com"}) + literal("/s/") + code + literal("?password=") +
                code + literal("#") + "?",
            literal("caiyun.139.com/m/i?") + code,
            literal("cloud.189.cn/t/") + code + "(?:" + literal("（访问码：") + code + literal("）") + ")?",
            literal("pan.baidu.com/s/") + code_or_hyphen + "(?:[?&]" + literal("pwd=") + word + "{4})?",
            one_of({"www.123pan.com", "www.123pan.cn", "www.123684.com", "www.123865.com", "www.123912.com",
                    "www.123592.com"}) +
                literal("/s/") + code_or_hyphen + "(?:" + literal("?提取码:") + up_to_whitespace_or_hash +
                ")?",
        };
        // At each position the rows are tried in table order, as the
        // alternatives of one group are.
        std::string pattern = literal("http") + literal("s") + "?" + literal("://") + "(?:";
        for (const std::string& row : rows)
            pattern += row + "|";
        // Each row left a trailing "|"; replacing the last one closes the group of rows.
        pattern.back() = ')';
        return Regex(pattern);
    }();
    return pattern;
}

} // namespace

ReferenceLinks::ReferenceLinks(std::string_view rendering) : masked_(mask_invalid_utf8(rendering)) {}

std::vector<Span> ReferenceLinks::all() const {
    std::vector<Span> links;
    std::size_t at = 0;
    // Each search resumes at the previous link's end. A link always starts with "http", so it is
    // never empty and `at` always advances.
    while (const auto link = link_pattern().find(masked_, at)) {
        links.push_back(*link);
        at = link->end;
    }
    return links;
}

std::size_t ReferenceLinks::end_at(std::size_t start) const {
    // Matching may start only at a character boundary; no link starts
    // inside a character.
    if (start >= masked_.size() || (static_cast<unsigned char>(masked_[start]) & 0xC0) == 0x80) return 0;
    const auto link = link_pattern().find(masked_, start, true);
    return link ? link->end : 0;
}

std::string reference_channel_result(bool pic, std::string_view channelUsername,
                                     const std::vector<telegram::MessageRecord>& messages) {
    // The username and "$$$" come first. Each new link then adds itself, "@id" when `pic` is set,
    // "$$", the title and "##", and the last "##" is dropped. For channel "c" and link L in
    // message 2 with title T and `pic` set, the result is "c$$$L@2$$T".
    std::string all_texts = std::string(channelUsername) + "$$$";
    for (const telegram::MessageRecord& message : messages) {
        const std::string title = search::extract_movie_description(message.text);
        const std::string_view rendering = message.rendering;
        for (const Span& span : ReferenceLinks(rendering).all()) {
            const std::string_view link = rendering.substr(span.begin, span.end - span.begin);
            // A link is skipped when its text already appears anywhere in the result so far, even
            // inside the username or a title.
            if (all_texts.find(link) != std::string::npos) continue;
            all_texts += link;
            if (pic) all_texts += "@" + std::to_string(message.id);
            all_texts += "$$" + title + "##";
        }
    }
    if (all_texts.ends_with("##")) all_texts.resize(all_texts.size() - 2);
    return all_texts;
}

} // namespace chanrelay::fuzz
