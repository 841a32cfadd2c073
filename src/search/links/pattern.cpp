#include "search/links/pattern.hpp"

#include "search/links/unicode_classes.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace chanrelay::search {

namespace {

using uchar = unsigned char;

// ---------------------------------------------------------------------------
// Byte helpers

// ASCII members of the share-code runs.
constexpr std::array<bool, 128> ascii_word_or_hyphen = [] {
    std::array<bool, 128> table = detail::ascii_word;
    table['-'] = true;
    return table;
}();

inline std::size_t left(const char* p, const char* end) noexcept { return static_cast<std::size_t>(end - p); }

// The bytes at p equal `lower` (whose letters are lower case), ASCII letters
// compared without regard to case and everything else exactly. Only the two
// ASCII forms of a letter match it: b | 0x20 equals a lower-case letter only
// for that letter and its upper-case form. The caller checks the length.
inline bool ci_equal(const char* p, std::string_view lower) noexcept {
    for (std::size_t i = 0; i < lower.size(); ++i) {
        const auto b = static_cast<uchar>(p[i]);
        const auto c = static_cast<uchar>(lower[i]);
        if (b != c && !(c >= 'a' && c <= 'z' && (b | 0x20) == c)) return false;
    }
    return true;
}

inline bool starts_with_ci(const char* p, const char* end, std::string_view lower) noexcept {
    return left(p, end) >= lower.size() && ci_equal(p, lower);
}

inline bool starts_with_exact(const char* p, const char* end, std::string_view s) noexcept {
    return left(p, end) >= s.size() && std::memcmp(p, s.data(), s.size()) == 0;
}

inline std::uint64_t load64(const char* p) noexcept {
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
}

// The eight bytes with "A".."Z" turned into "a".."z" and every other byte,
// other ASCII and non-ASCII alike, left as it is.
constexpr std::uint64_t lower64(std::uint64_t w) noexcept {
    constexpr std::uint64_t ones = 0x0101010101010101u;
    constexpr std::uint64_t high = 0x8080808080808080u;
    const std::uint64_t low7 = w & ~high;
    const std::uint64_t ge_a = low7 + (0x80 - 'A') * ones; // high bit: low7 >= 'A'
    const std::uint64_t gt_z = low7 + (0x7F - 'Z') * ones; // high bit: low7 > 'Z'
    const std::uint64_t upper = ge_a & ~gt_z & ~w & high;  // ASCII and in 'A'..'Z'
    return w | (upper >> 2);
}

// Eight bytes of a constant in the order a native load gives them.
constexpr std::uint64_t pack64(std::string_view s, std::size_t offset) noexcept {
    std::uint64_t w = 0;
    for (std::size_t i = 0; i < 8; ++i) {
        const auto b = static_cast<std::uint64_t>(static_cast<uchar>(s[offset + i]));
        w |= std::endian::native == std::endian::little ? b << (8 * i) : b << (8 * (7 - i));
    }
    return w;
}

// ---------------------------------------------------------------------------
// Host and path: every host of the table followed by its row's path, as
// three (possibly overlapping) words of eight bytes.

constexpr std::size_t max_host_path = 24;

struct HostPath {
    std::uint64_t first;  // bytes 0..7
    std::uint64_t middle; // bytes middle_at..middle_at+7
    std::uint64_t last;   // bytes length-8..length-1
    std::uint8_t length;
    std::uint8_t middle_at;
    std::uint8_t row;
};

constexpr std::size_t host_count = [] {
    std::size_t n = 0;
    for (const LinkKind& kind : pattern)
        n += kind.hosts.size();
    return n;
}();

constexpr std::array<HostPath, host_count> host_paths = [] {
    std::array<HostPath, host_count> out{};
    std::size_t k = 0;
    for (std::size_t row = 0; row < pattern.size(); ++row) {
        for (std::string_view host : pattern[row].hosts) {
            char buf[max_host_path] = {};
            std::size_t n = 0;
            for (char c : host)
                buf[n++] = c;
            for (char c : pattern[row].path)
                buf[n++] = c;
            const std::string_view s(buf, n);
            const std::size_t middle_at = std::min<std::size_t>(8, n - 8);
            out[k++] = HostPath{pack64(s, 0),
                                pack64(s, middle_at),
                                pack64(s, n - 8),
                                static_cast<std::uint8_t>(n),
                                static_cast<std::uint8_t>(middle_at),
                                static_cast<std::uint8_t>(row)};
        }
    }
    return out;
}();

constexpr std::size_t shortest_host_path = [] {
    std::size_t n = max_host_path;
    for (const HostPath& h : host_paths)
        n = std::min<std::size_t>(n, h.length);
    return n;
}();

// The scanner compares a host and its path 8 bytes at a time. A row whose
// host plus path is shorter would need a shorter compare in match_after_scheme().
static_assert(shortest_host_path >= 8,
              "a host plus its path is shorter than the scanner's 8-byte compare: lengthen the row's path "
              "(the run's first characters may join it) or add a shorter compare to the scanner");
static_assert([] {
    // Lower case in the table, and the path of every row starts with "/"
    // (which no host holds), so at most one host can match at a position.
    for (const LinkKind& kind : pattern) {
        if (kind.path.empty() || kind.path[0] != '/') return false;
        for (std::string_view host : kind.hosts) {
            if (host.size() + kind.path.size() > max_host_path) return false;
            for (char c : host)
                if ((c >= 'A' && c <= 'Z') || c == '/') return false;
        }
        for (char c : kind.path)
            if (c >= 'A' && c <= 'Z') return false;
    }
    // No host twice.
    for (std::size_t i = 0; i < pattern.size(); ++i)
        for (std::size_t j = 0; j < pattern.size(); ++j)
            for (std::size_t a = 0; a < pattern[i].hosts.size(); ++a)
                for (std::size_t b = 0; b < pattern[j].hosts.size(); ++b)
                    if ((i != j || a != b) && pattern[i].hosts[a] == pattern[j].hosts[b]) return false;
    return true;
}());

// ---------------------------------------------------------------------------
// Runs

#if defined(__SSE2__)
// Bit i set when byte i of the 16 at p is an ASCII word character (or "-").
template <bool Hyphen> inline unsigned ascii_run_mask(const char* p) noexcept {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Signed compares: non-ASCII bytes are negative and fall outside every range.
    const __m128i lower = _mm_or_si128(v, _mm_set1_epi8(0x20));
    const __m128i digit =
        _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8('0' - 1)), _mm_cmplt_epi8(v, _mm_set1_epi8('9' + 1)));
    const __m128i letter = _mm_and_si128(_mm_cmpgt_epi8(lower, _mm_set1_epi8('a' - 1)),
                                         _mm_cmplt_epi8(lower, _mm_set1_epi8('z' + 1)));
    __m128i ok = _mm_or_si128(_mm_or_si128(digit, letter), _mm_cmpeq_epi8(v, _mm_set1_epi8('_')));
    if constexpr (Hyphen) ok = _mm_or_si128(ok, _mm_cmpeq_epi8(v, _mm_set1_epi8('-')));
    return static_cast<unsigned>(_mm_movemask_epi8(ok));
}
#endif

// The end of the run of word characters (and hyphens, when Hyphen) at p.
template <bool Hyphen> const char* scan_run(const char* p, const char* end) noexcept {
    for (;;) {
#if defined(__SSE2__)
        while (left(p, end) >= 16) {
            const unsigned mask = ascii_run_mask<Hyphen>(p);
            if (mask == 0xFFFF) {
                p += 16;
                continue;
            }
            p += std::countr_one(mask);
            if (static_cast<uchar>(*p) < 0x80) return p; // an ASCII non-member ends the run
            const Utf8Char ch = decode_utf8(p, end);
            if (!is_word_character(ch.code_point)) return p;
            p += ch.length;
        }
#endif
        if (p == end) return p;
        const auto b = static_cast<uchar>(*p);
        if (b < 0x80) {
            if (!(Hyphen ? ascii_word_or_hyphen[b] : detail::ascii_word[b])) return p;
            ++p;
            continue;
        }
        const Utf8Char ch = decode_utf8(p, end);
        if (!is_word_character(ch.code_point)) return p;
        p += ch.length;
    }
}

// The end of the stretch at p that holds neither whitespace nor "#".
const char* scan_to_whitespace_or_hash(const char* p, const char* end) noexcept {
    while (p < end) {
        const auto b = static_cast<uchar>(*p);
        if (b < 0x80) {
            if (b == '#' || detail::ascii_whitespace(b)) return p;
            ++p;
            continue;
        }
        const Utf8Char ch = decode_utf8(p, end);
        if (is_whitespace(ch.code_point)) return p;
        p += ch.length;
    }
    return p;
}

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
// Lowering "A".."Z" and comparing exactly with the lower-case table is the
// case-insensitive comparison for ASCII letters alone.
const char* match_after_scheme(const char* p, const char* end) noexcept {
    const std::size_t available = left(p, end);
    if (available < shortest_host_path) return nullptr;
    const std::uint64_t first = lower64(load64(p));
    for (const HostPath& h : host_paths) {
        if (h.first != first || h.length > available) continue;
        if (lower64(load64(p + h.middle_at)) != h.middle || lower64(load64(p + h.length - 8)) != h.last)
            continue;
        // Hosts are distinct and end at the path's "/", so no other row can
        // start a link here.
        return match_code_and_tail(pattern[h.row], p + h.length, end);
    }
    return nullptr;
}

inline bool separator_at(const char* base, std::size_t n, std::size_t j) noexcept {
    return j + 3 <= n && base[j] == ':' && base[j + 1] == '/' && base[j + 2] == '/';
}

// The position of the first "://" at or after `from`, or npos. It looks for
// ":" (rare outside links in these texts) 64 bytes at a time and checks the
// "//" after each.
std::size_t find_separator(std::string_view s, std::size_t from) noexcept {
    const char* const base = s.data();
    const std::size_t n = s.size();
    std::size_t i = from;
#if defined(__SSE2__)
    const __m128i colon = _mm_set1_epi8(':');
    const auto colons = [&](std::size_t at) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + at));
        return static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, colon))));
    };
    while (i + 64 <= n) {
        std::uint64_t mask = colons(i) | colons(i + 16) << 16 | colons(i + 32) << 32 | colons(i + 48) << 48;
        for (; mask != 0; mask &= mask - 1) {
            const std::size_t j = i + static_cast<std::size_t>(std::countr_zero(mask));
            if (separator_at(base, n, j)) return j;
        }
        i += 64;
    }
    while (i + 16 <= n) {
        for (std::uint64_t mask = colons(i); mask != 0; mask &= mask - 1) {
            const std::size_t j = i + static_cast<std::size_t>(std::countr_zero(mask));
            if (separator_at(base, n, j)) return j;
        }
        i += 16;
    }
    for (; i < n; ++i)
        if (separator_at(base, n, i)) return i;
    return std::string_view::npos;
#else
    return s.find("://", i);
#endif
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
        std::size_t s;
        if (c >= 5 && (static_cast<uchar>(begin[c - 1]) | 0x20) == 's' && ci_equal(begin + c - 5, "http")) {
            s = c - 5;
        } else if (c >= 4 && ci_equal(begin + c - 4, "http")) {
            s = c - 4;
        } else {
            continue;
        }
        if (s < next_start) continue;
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
