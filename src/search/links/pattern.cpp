#include "search/links/pattern.hpp"

#include "search/links/scan.hpp"

#include <algorithm>

namespace chanrelay::search {

namespace {

using namespace scan;

constexpr auto host_paths = host_paths_of<host_count(pattern)>(pattern);
constexpr std::size_t shortest_host_path = shortest(host_paths);

// The scanner compares a host and its path 8 bytes at a time. A row whose
// host plus path is shorter would need a shorter compare in match_host_path().
static_assert(shortest_host_path >= 8,
              "a host plus its path is shorter than the scanner's 8-byte compare: lengthen the row's path "
              "(the run's first characters may join it) or add a shorter compare to the scanner");
static_assert(well_formed(pattern));

// ---------------------------------------------------------------------------
// Tails

constexpr std::string_view public_tail = "?public=1";
constexpr std::string_view password_tail = "?password=";
constexpr std::string_view access_code_open = "（访问码：";
constexpr std::string_view access_code_close = "）";
constexpr std::string_view pwd_tail = "pwd=";
constexpr std::string_view extraction_code_tail = "?提取码:";

// The end of the link of `kind` whose share code starts at p, or nullptr.
const char* match_code_and_tail(const LinkKind& kind, const char* p, const char* end) noexcept {
    const char* r = kind.run == RunKind::word ? scan_run<false>(p, end) : scan_run<true>(p, end);
    if (r == p) return nullptr; // a run holds at least one character
    switch (kind.tail) {
    case TailKind::none: return r;
    case TailKind::public_flag: return starts_with_ci(r, end, public_tail) ? r + public_tail.size() : r;
    case TailKind::password: {
        if (!starts_with_ci(r, end, password_tail)) return nullptr;
        const char* v = r + password_tail.size();
        const char* e = scan_run<false>(v, end);
        if (e == v) return nullptr;
        return e < end && *e == '#' ? e + 1 : e;
    }
    case TailKind::access_code: {
        if (!starts_with_exact(r, end, access_code_open)) return r;
        const char* v = r + access_code_open.size();
        const char* e = scan_run<false>(v, end);
        if (e == v || !starts_with_exact(e, end, access_code_close)) return r;
        return e + access_code_close.size();
    }
    case TailKind::pwd: {
        if (r == end || (*r != '?' && *r != '&') || !starts_with_ci(r + 1, end, pwd_tail)) return r;
        const char* e = r + 1 + pwd_tail.size();
        for (int i = 0; i < 4; ++i) {
            if (e == end) return r;
            const Utf8Char ch = decode_utf8(e, end);
            if (!is_word_character(ch.code_point)) return r;
            e += ch.length;
        }
        return e;
    }
    case TailKind::extraction_code:
        if (!starts_with_exact(r, end, extraction_code_tail)) return r;
        return scan_to_whitespace_or_hash(r + extraction_code_tail.size(), end);
    }
    return nullptr;
}

// The end of the link whose host starts at p (right after "://"), or nullptr.
// Hosts are distinct and end at the path's "/", so no other row can start a
// link here.
const char* match_after_scheme(const char* p, const char* end) noexcept {
    const HostPath* h = match_host_path(host_paths, shortest_host_path, p, end);
    return h ? match_code_and_tail(pattern[h->row], p + h->length, end) : nullptr;
}

} // namespace

std::size_t match_link_at(std::string_view text, std::size_t start) noexcept {
    if (start >= text.size()) return 0;
    const char* const begin = text.data();
    const char* const end = begin + text.size();
    const char* p = begin + start;
    if (!starts_with_ci(p, end, "http")) return 0;
    p += 4;
    if (p < end && (static_cast<uchar>(*p) | 0x20) == 's') ++p;
    if (!starts_with_exact(p, end, "://")) return 0;
    const char* e = match_after_scheme(p + 3, end);
    return e ? static_cast<std::size_t>(e - begin) : 0;
}

void find_links(std::string_view rendering, std::vector<std::string_view>& out) {
    // Every link holds "://" right after its scheme, and one "://" has at most
    // one possible scheme start: "https" ends in "s", "http" in "p". So the
    // scan jumps from one "://" to the next, checks the scheme backwards, and
    // skips a scheme that starts inside the previous link. Scheme starts grow
    // with the "://" positions (two of those are at least 3 apart), so the
    // links come out in order, exactly as a position-by-position scan finds
    // them.
    const char* const begin = rendering.data();
    const char* const end = begin + rendering.size();
    std::size_t next_start = 0; // the earliest position a link may start at
    std::size_t from = 0;       // where to look for the next "://"
    for (;;) {
        const std::size_t c = find_separator(rendering, from);
        if (c == std::string_view::npos) return;
        from = c + 3;
        const std::size_t s = http_scheme_start(begin, c);
        if (s == std::string_view::npos || s < next_start) continue;
        const char* e = match_after_scheme(begin + c + 3, end);
        if (!e) continue;
        const auto e_off = static_cast<std::size_t>(e - begin);
        if (out.size() == out.capacity()) out.reserve(std::max<std::size_t>(8, 2 * out.size()));
        out.emplace_back(begin + s, e_off - s);
        next_start = e_off;
        from = e_off;
    }
}

std::vector<std::string_view> find_links(std::string_view rendering) {
    std::vector<std::string_view> out;
    find_links(rendering, out);
    return out;
}

} // namespace chanrelay::search
