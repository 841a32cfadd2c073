#include "search/links/share_links.hpp"

#include "search/links/pattern.hpp"
#include "search/links/scan.hpp"

#include <optional>
#include <span>

namespace chanrelay::search {

namespace {

using namespace scan;

// Where the code of a row's URL comes from.
enum class CodeTail {
    none,
    public_flag,     // no code; "?public=1" joins the link if it follows
    pwd,             // "?pwd=" or "&pwd=", a word run, then one "#" if it follows
    password,        // "?password=", a word run, then one "#" if it follows
    access_code,     // "（访问码：", a word run, "）": the code, left out of the link
    extraction_code, // "?提取码:" and a word run, or as `pwd`
};

struct ShareKind {
    std::size_t type; // index into share_types
    std::span<const std::string_view> hosts;
    std::string_view path;   // lower case, starts with "/"
    std::string_view prefix; // lower case; after the path, before the run ("" for most)
    RunKind run;
    CodeTail tail;
};

constexpr std::array<std::string_view, 1> baidu_hosts{"pan.baidu.com"};
constexpr std::array<std::string_view, 4> aliyun_hosts{"alipan.com", "www.alipan.com", "aliyundrive.com",
                                                       "www.aliyundrive.com"};
constexpr std::array<std::string_view, 1> quark_hosts{"pan.quark.cn"};
constexpr std::array<std::string_view, 1> uc_hosts{"drive.uc.cn"};
constexpr std::array<std::string_view, 3> hosts_115{"115.com", "115cdn.com", "anxia.com"};
constexpr std::array<std::string_view, 1> tianyi_hosts{"cloud.189.cn"};
constexpr std::array<std::string_view, 2> mobile_hosts{"caiyun.139.com", "yun.139.com"};
constexpr std::array<std::string_view, 1> mobile_web_hosts{"yun.139.com"};
constexpr std::array<std::string_view, 14> hosts_123{
    "123pan.com",     "www.123pan.com", "123pan.cn",      "www.123pan.cn", "123684.com",
    "www.123684.com", "123685.com",     "www.123685.com", "123912.com",    "www.123912.com",
    "123592.com",     "www.123592.com", "123865.com",     "www.123865.com"};
constexpr std::array<std::string_view, 1> pikpak_hosts{"mypikpak.com"};
constexpr std::array<std::string_view, 1> xunlei_hosts{"pan.xunlei.com"};

constexpr std::size_t type_index(std::string_view type) {
    for (std::size_t i = 0; i < share_types.size(); ++i)
        if (share_types[i] == type) return i;
    throw "not a share type";
}

// The rows reached through "://" after "http" or "https"; magnet and ed2k
// have rules of their own below. Three 8-byte words compare a host and its
// path, so a longer path continues in `prefix`.
constexpr std::array<ShareKind, 13> share_kinds{{
    {type_index("baidu"), baidu_hosts, "/s/", "", RunKind::word_or_hyphen, CodeTail::pwd},
    {type_index("aliyun"), aliyun_hosts, "/s/", "", RunKind::word, CodeTail::none},
    {type_index("quark"), quark_hosts, "/s/", "", RunKind::word, CodeTail::pwd},
    {type_index("uc"), uc_hosts, "/s/", "", RunKind::word, CodeTail::public_flag},
    {type_index("115"), hosts_115, "/s/", "", RunKind::word, CodeTail::password},
    {type_index("tianyi"), tianyi_hosts, "/t/", "", RunKind::word, CodeTail::access_code},
    {type_index("tianyi"), tianyi_hosts, "/web/share?", "code=", RunKind::word, CodeTail::access_code},
    {type_index("mobile"), mobile_hosts, "/m/i?", "", RunKind::word, CodeTail::none},
    {type_index("mobile"), mobile_hosts, "/w/i/", "", RunKind::word, CodeTail::none},
    {type_index("mobile"), mobile_web_hosts, "/shareweb/#/", "w/i/", RunKind::word, CodeTail::none},
    {type_index("123"), hosts_123, "/s/", "", RunKind::word_or_hyphen, CodeTail::extraction_code},
    {type_index("pikpak"), pikpak_hosts, "/s/", "", RunKind::word, CodeTail::none},
    {type_index("xunlei"), xunlei_hosts, "/s/", "", RunKind::word, CodeTail::pwd},
}};

constexpr auto host_paths = host_paths_of<host_count(share_kinds)>(share_kinds);
constexpr auto host_index = index_of(host_paths);
constexpr std::size_t shortest_host_path = shortest(host_paths);
static_assert(shortest_host_path >= 8, "a host plus its path is shorter than the scanner's 8-byte compare");
static_assert(well_formed(share_kinds));

// A link's end and the code its URL holds.
struct Match {
    const char* end = nullptr;
    std::string_view password;
};

// A word run after `marker` at r, then one "#" if `hash`; nothing when absent.
Match code_after(const char* r, const char* end, std::string_view marker, bool hash) {
    if (!starts_with_ci(r, end, marker)) return {};
    const char* v = r + marker.size();
    const char* e = scan_ascii_run<false>(v, end);
    if (e == v) return {};
    Match m{e, std::string_view(v, static_cast<std::size_t>(e - v))};
    if (hash && e < end && *e == '#') ++m.end;
    return m;
}

Match pwd_after(const char* r, const char* end, bool hash) {
    if (r == end || (*r != '?' && *r != '&')) return {};
    return code_after(r + 1, end, "pwd=", hash);
}

Match match_code_and_tail(const ShareKind& kind, const char* p, const char* end) noexcept {
    if (!starts_with_ci(p, end, kind.prefix)) return {};
    p += kind.prefix.size();
    const char* r = kind.run == RunKind::word ? scan_ascii_run<false>(p, end) : scan_ascii_run<true>(p, end);
    if (r == p) return {};
    Match found;
    switch (kind.tail) {
    case CodeTail::none: break;
    case CodeTail::public_flag:
        if (starts_with_ci(r, end, "?public=1")) r += 9;
        break;
    case CodeTail::pwd: found = pwd_after(r, end, true); break;
    case CodeTail::password: found = code_after(r, end, "?password=", true); break;
    case CodeTail::access_code:
        // The code written after the link in brackets is not part of its
        // URL, so the link is the same written with it or without.
        found = code_after(r, end, "（访问码：", false);
        found = found.end && starts_with_exact(found.end, end, "）") ? Match{r, found.password} : Match{};
        break;
    case CodeTail::extraction_code:
        found = code_after(r, end, "?提取码:", false);
        if (!found.end) found = pwd_after(r, end, false);
        break;
    }
    if (!found.end) found = {r, {}};
    return found;
}

constexpr bool is_hex(uchar c) { return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }
constexpr bool is_base32(uchar c) {
    return (c >= '2' && c <= '7') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
}

// The end of the info hash at p: 40 hex digits, else 32 base32 characters.
const char* magnet_hash_end(const char* p, const char* end) noexcept {
    std::size_t hex = 0, base32 = 0;
    while (hex < 40 && hex < left(p, end) && is_hex(static_cast<uchar>(p[hex])))
        ++hex;
    if (hex == 40) return p + 40;
    while (base32 < 32 && base32 < left(p, end) && is_base32(static_cast<uchar>(p[base32])))
        ++base32;
    return base32 == 32 ? p + 32 : nullptr;
}

constexpr std::size_t magnet_type = type_index("magnet");
constexpr std::size_t ed2k_type = type_index("ed2k");
constexpr std::string_view magnet_word = "magnet";
constexpr std::string_view magnet_head = "magnet:?xt=urn:btih:";
constexpr std::string_view ed2k_head = "ed2k://|file|";

// A link that starts at s and ends at e, found at the colon c.
struct Found {
    std::size_t start = 0;
    std::size_t type = 0;
    Match match;
};

// The link whose mark is the ":" at c, if any.
Found link_at(std::string_view text, std::size_t c) noexcept {
    const char* const begin = text.data();
    const char* const end = begin + text.size();
    const std::size_t n = text.size();
    if (separator_at(begin, n, c)) {
        if (c >= 4 && ci_equal(begin + c - 4, "ed2k")) {
            const char* p = begin + c - 4;
            if (!starts_with_ci(p, end, ed2k_head)) return {};
            for (const char* q = p + ed2k_head.size(); q + 1 < end && *q != '\n' && *q != '\r'; ++q)
                if (q[0] == '|' && q[1] == '/') return {c - 4, ed2k_type, {q + 2, {}}};
            return {};
        }
        const std::size_t s = http_scheme_start(begin, c);
        if (s == std::string_view::npos) return {};
        const char* host = begin + c + 3;
        const HostPath* h = match_indexed(host_index, shortest_host_path, host, end);
        if (!h) return {};
        const ShareKind& kind = share_kinds[h->row];
        return {s, kind.type, match_code_and_tail(kind, host + h->length, end)};
    }
    if (c < magnet_word.size()) return {};
    const char* p = begin + c - magnet_word.size();
    if (!starts_with_ci(p, end, magnet_head)) return {};
    const char* e = magnet_hash_end(p + magnet_head.size(), end);
    if (!e) return {};
    return {c - magnet_word.size(), magnet_type, {e, {}}};
}

bool is_mark(const char* base, std::size_t n, std::size_t j) noexcept {
    if (separator_at(base, n, j)) return true;
    return j >= magnet_word.size() && j + 1 < n && base[j + 1] == '?' &&
           ci_equal(base + j - magnet_word.size(), magnet_word);
}

// The next mark at or after `from`; kept out of line so that the scan loop
// around it stays small.
[[gnu::noinline]] std::size_t next_mark(std::string_view text, std::size_t from) noexcept {
    const char* const base = text.data();
    const std::size_t n = text.size();
    return find_colon_mark(text, from, [base, n](std::size_t j) { return is_mark(base, n, j); });
}

constexpr std::array<std::string_view, 5> code_markers{"提取码：", "提取码:", "密码：", "访问码：", "pwd="};

constexpr bool is_alnum(uchar c) {
    return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
}

// When a marker starts at q: the code after it, or "" when what follows is
// not one. Nothing when no marker starts at q.
std::optional<std::string_view> code_at(std::string_view text, std::size_t q) noexcept {
    for (std::string_view marker : code_markers) {
        if (text.compare(q, marker.size(), marker) != 0) continue;
        std::size_t v = q + marker.size();
        while (v < text.size() && (text[v] == ' ' || text[v] == '\t'))
            ++v;
        std::size_t e = v;
        while (e < text.size() && e - v <= 8 && is_alnum(static_cast<uchar>(text[e])))
            ++e;
        const std::size_t length = e - v;
        // A code is a whole run: not the start of a longer one ("AB12_x").
        const bool whole = e == text.size() || text[e] != '_';
        return length >= 4 && length <= 8 && whole ? text.substr(v, length) : std::string_view();
    }
    return std::nullopt;
}

constexpr bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// The code after a link that ends at `from`: given by the first marker on
// its line, or else by a marker that starts the next line that is not blank
// (the code written under the link), in both cases before `stop` (the next
// link).
std::string_view code_after_link(std::string_view text, std::size_t from, std::size_t stop) noexcept {
    std::size_t q = from;
    for (; q < stop && text[q] != '\n'; ++q) {
        const auto c = static_cast<uchar>(text[q]);
        // Only the first bytes of the markers (提, 密 and 访 in UTF-8, "p") can start one.
        if (c != 0xE6 && c != 0xE5 && c != 0xE8 && c != 'p') continue;
        if (auto code = code_at(text, q)) return *code;
    }
    if (q >= stop) return {}; // the line ends at the next link, or the text does
    while (q < stop && (text[q] == '\n' || is_blank(text[q])))
        ++q;
    if (q >= stop) return {};
    return code_at(text, q).value_or(std::string_view());
}

} // namespace

void find_share_links(std::string_view rendering, std::vector<ShareLink>& out) {
    const char* const begin = rendering.data();
    const std::size_t n = rendering.size();
    const std::size_t first = out.size();
    // As in find_links(): from one mark to the next, skipping a link that
    // would start inside the previous one.
    std::size_t next_start = 0;
    std::size_t from = 0;
    for (;;) {
        const std::size_t c = next_mark(rendering, from);
        if (c == std::string_view::npos) break;
        from = c + 1;
        const Found found = link_at(rendering, c);
        if (!found.match.end || found.start < next_start) continue;
        const auto end = static_cast<std::size_t>(found.match.end - begin);
        out.push_back({share_types[found.type], rendering.substr(found.start, end - found.start),
                       found.match.password});
        next_start = from = end;
    }
    // Codes not in the URL: on the link's line, before the next link.
    for (std::size_t i = first; i < out.size(); ++i) {
        if (!out[i].password.empty()) continue;
        const std::size_t after = static_cast<std::size_t>(out[i].url.data() + out[i].url.size() - begin);
        const std::size_t stop =
            i + 1 < out.size() ? static_cast<std::size_t>(out[i + 1].url.data() - begin) : n;
        out[i].password = code_after_link(rendering, after, stop);
    }
}

std::vector<ShareLink> find_share_links(std::string_view rendering) {
    std::vector<ShareLink> out;
    find_share_links(rendering, out);
    return out;
}

} // namespace chanrelay::search
