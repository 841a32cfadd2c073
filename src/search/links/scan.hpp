// The byte-level pieces of the share-link scanner, shared by the link table
// of GET / (pattern.hpp) and the typed table of /api/search
// (share_links.hpp): case-blind compares, the host-and-path match of a table
// eight bytes at a time, the share-code runs and the search for the marks
// ("://" and the like) that every link holds.
#pragma once

#include "search/links/unicode_classes.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace chanrelay::search::scan {

using uchar = unsigned char;

// ASCII members of the share-code runs with a hyphen.
inline constexpr std::array<bool, 128> ascii_word_or_hyphen = [] {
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
// Host and path: every host of a table followed by its row's path, as three
// (possibly overlapping) words of eight bytes.

inline constexpr std::size_t max_host_path = 24;

struct HostPath {
    std::uint64_t first;  // bytes 0..7
    std::uint64_t middle; // bytes middle_at..middle_at+7
    std::uint64_t last;   // bytes length-8..length-1
    std::uint8_t length;
    std::uint8_t middle_at;
    std::uint8_t row;
};

// The number of hosts of a table (rows with `hosts` and `path`).
template <class Table> constexpr std::size_t host_count(const Table& table) {
    std::size_t n = 0;
    for (const auto& kind : table)
        n += kind.hosts.size();
    return n;
}

template <std::size_t Count, class Table>
constexpr std::array<HostPath, Count> host_paths_of(const Table& table) {
    std::array<HostPath, Count> out{};
    std::size_t k = 0;
    for (std::size_t row = 0; row < table.size(); ++row) {
        for (std::string_view host : table[row].hosts) {
            char buf[max_host_path] = {};
            std::size_t n = 0;
            for (char c : host)
                buf[n++] = c;
            for (char c : table[row].path)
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
}

template <std::size_t Count> constexpr std::size_t shortest(const std::array<HostPath, Count>& host_paths) {
    std::size_t n = max_host_path;
    for (const HostPath& h : host_paths)
        n = std::min<std::size_t>(n, h.length);
    return n;
}

// A table the scanner can compare: lower case, every path starting with "/"
// (which no host holds), host plus path within max_host_path, and no host
// plus path twice or the start of another, so at most one entry matches at
// a position.
template <class Table> constexpr bool well_formed(const Table& table) {
    for (const auto& kind : table) {
        if (kind.path.empty() || kind.path[0] != '/') return false;
        for (std::string_view host : kind.hosts) {
            if (host.size() + kind.path.size() > max_host_path) return false;
            for (char c : host)
                if ((c >= 'A' && c <= 'Z') || c == '/') return false;
        }
        for (char c : kind.path)
            if (c >= 'A' && c <= 'Z') return false;
    }
    for (std::size_t i = 0; i < table.size(); ++i)
        for (std::size_t j = 0; j < table.size(); ++j)
            for (std::size_t a = 0; a < table[i].hosts.size(); ++a)
                for (std::size_t b = 0; b < table[j].hosts.size(); ++b) {
                    if (i == j && a == b) continue;
                    if (table[i].hosts[a] != table[j].hosts[b]) continue;
                    if (i == j || table[i].path.starts_with(table[j].path) ||
                        table[j].path.starts_with(table[i].path))
                        return false;
                }
    return true;
}

// The entry of `host_paths` that the bytes at p (right after "://") start
// with, or nullptr. Lowering "A".."Z" and comparing exactly with the
// lower-case table is the case-insensitive comparison for ASCII letters alone.
template <std::size_t Count>
inline const HostPath* match_host_path(const std::array<HostPath, Count>& host_paths,
                                       std::size_t shortest_length, const char* p, const char* end) noexcept {
    const std::size_t available = left(p, end);
    if (available < shortest_length) return nullptr;
    const std::uint64_t first = lower64(load64(p));
    for (const HostPath& h : host_paths) {
        if (h.first != first || h.length > available) continue;
        if (lower64(load64(p + h.middle_at)) != h.middle || lower64(load64(p + h.length - 8)) != h.last)
            continue;
        return &h;
    }
    return nullptr;
}

// The host paths of a table ordered by their first byte, with where each
// byte's entries begin, so that a position is compared only with the hosts
// that start with its (lowered) first byte.
template <std::size_t Count> struct HostIndex {
    std::array<HostPath, Count> sorted{};
    std::array<std::uint16_t, 257> start{}; // entries of byte b: sorted[start[b], start[b + 1])
};

constexpr unsigned first_byte(const HostPath& h) noexcept {
    return static_cast<unsigned>(std::endian::native == std::endian::little ? h.first & 0xFF : h.first >> 56);
}

template <std::size_t Count>
constexpr HostIndex<Count> index_of(const std::array<HostPath, Count>& host_paths) {
    HostIndex<Count> index;
    std::size_t k = 0;
    for (unsigned b = 0; b < 256; ++b) {
        index.start[b] = static_cast<std::uint16_t>(k);
        for (const HostPath& h : host_paths)
            if (first_byte(h) == b) index.sorted[k++] = h;
    }
    index.start[256] = static_cast<std::uint16_t>(k);
    return index;
}

// As match_host_path(), through the index.
template <std::size_t Count>
inline const HostPath* match_indexed(const HostIndex<Count>& index, std::size_t shortest_length,
                                     const char* p, const char* end) noexcept {
    const std::size_t available = left(p, end);
    if (available < shortest_length) return nullptr;
    auto b = static_cast<uchar>(*p);
    if (b >= 'A' && b <= 'Z') b |= 0x20;
    const std::size_t last = index.start[b + 1];
    std::size_t i = index.start[b];
    if (i == last) return nullptr;
    const std::uint64_t first = lower64(load64(p));
    for (; i < last; ++i) {
        const HostPath& h = index.sorted[i];
        if (h.first != first || h.length > available) continue;
        if (lower64(load64(p + h.middle_at)) != h.middle || lower64(load64(p + h.length - 8)) != h.last)
            continue;
        return &h;
    }
    return nullptr;
}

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

// The end of the run of ASCII word characters (and hyphens, when Hyphen) at p.
template <bool Hyphen> const char* scan_ascii_run(const char* p, const char* end) noexcept {
#if defined(__SSE2__)
    while (left(p, end) >= 16) {
        const unsigned mask = ascii_run_mask<Hyphen>(p);
        if (mask != 0xFFFF) return p + std::countr_one(mask);
        p += 16;
    }
#endif
    while (p < end) {
        const auto b = static_cast<uchar>(*p);
        if (b >= 0x80 || !(Hyphen ? ascii_word_or_hyphen[b] : detail::ascii_word[b])) return p;
        ++p;
    }
    return p;
}

// The end of the stretch at p that holds neither whitespace nor "#".
inline const char* scan_to_whitespace_or_hash(const char* p, const char* end) noexcept {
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
// Marks

inline bool separator_at(const char* base, std::size_t n, std::size_t j) noexcept {
    return j + 3 <= n && base[j] == ':' && base[j + 1] == '/' && base[j + 2] == '/';
}

// The position of the first ":" at or after `from` for which `is_mark(j)`
// holds, or npos. It looks for ":" (rare outside links in these texts) 64
// bytes at a time and asks `is_mark` about each.
template <class IsMark>
std::size_t find_colon_mark(std::string_view s, std::size_t from, IsMark is_mark) noexcept {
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
            if (is_mark(j)) return j;
        }
        i += 64;
    }
    while (i + 16 <= n) {
        for (std::uint64_t mask = colons(i); mask != 0; mask &= mask - 1) {
            const std::size_t j = i + static_cast<std::size_t>(std::countr_zero(mask));
            if (is_mark(j)) return j;
        }
        i += 16;
    }
#endif
    for (; i < n; ++i)
        if (base[i] == ':' && is_mark(i)) return i;
    return std::string_view::npos;
}

// Where the "https" or "http" that ends right before the "://" at `c`
// starts, or npos. One "://" has at most one: "https" ends in "s", "http" in "p".
inline std::size_t http_scheme_start(const char* base, std::size_t c) noexcept {
    if (c >= 5 && (static_cast<uchar>(base[c - 1]) | 0x20) == 's' && ci_equal(base + c - 5, "http"))
        return c - 5;
    if (c >= 4 && ci_equal(base + c - 4, "http")) return c - 4;
    return std::string_view::npos;
}

// The position of the first "://" at or after `from`, or npos.
inline std::size_t find_separator(std::string_view s, std::size_t from) noexcept {
    const char* const base = s.data();
    const std::size_t n = s.size();
    return find_colon_mark(s, from, [base, n](std::size_t j) { return separator_at(base, n, j); });
}

} // namespace chanrelay::search::scan
