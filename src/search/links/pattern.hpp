// The table of share-link kinds (`pattern`) and the scanner that
// finds the links of one message rendering.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

namespace chanrelay::search {

// What the share code of a row is made of.
enum class RunKind {
    word,           // a run of word characters
    word_or_hyphen, // a run of word characters and ASCII hyphens "-"
};

// The tail that may follow the share code.
enum class TailKind {
    none,
    public_flag,     // optional "?public=1"
    password,        // required "?password=", word run, then one "#" if it follows
    access_code,     // optional "（访问码：", word run, "）"
    pwd,             // optional "?" or "&", "pwd=", exactly four word characters
    extraction_code, // optional "?提取码:", then everything up to whitespace, "#" or the end
};

struct LinkKind {
    std::string_view service;
    std::span<const std::string_view> hosts; // lower case; matched whole, right after "://"
    std::string_view path;                   // lower case; right after the host, then the run
    RunKind run;
    TailKind tail;
};

namespace detail {
inline constexpr std::array<std::string_view, 4> hosts_row1{"www.alipan.com", "www.aliyundrive.com",
                                                            "pan.quark.cn", "drive.uc.cn"};
inline constexpr std::array<std::string_view, 3> hosts_row2{"115.com", "115cdn.com", "anxia.com"};
inline constexpr std::array<std::string_view, 1> hosts_row3{"caiyun.139.com"};
inline constexpr std::array<std::string_view, 1> hosts_row4{"cloud.189.cn"};
inline constexpr std::array<std::string_view, 1> hosts_row5{"pan.baidu.com"};
inline constexpr std::array<std::string_view, 6> hosts_row6{"www.123pan.com", "www.123pan.cn",
                                                            "www.123684.com", "www.123865.com",
                                                            "www.123912.com", "www.123592.com"};
} // namespace detail

// The six link kinds, in the order in which they are tried. Every link is
// "http" or "https", "://", a host of its row, the row's path, the share code
// run and the row's tail; ASCII letters compare without regard to case.
//
// To add a service: a row here (hosts in lower case, a path starting with
// "/", host plus path at least 8 bytes; checked at compile time); the same
// rule in the independent oracle fuzz/reference/share_links.cpp; its hosts
// and path in fuzz/links.dict; rows for it in tests/search/links/pattern_test.cpp
// (and a new TailKind, if it needs one, in the scanner's tail readers).
inline constexpr std::array<LinkKind, 6> pattern{{
    {"Alipan/Aliyundrive, Quark, UC", detail::hosts_row1, "/s/", RunKind::word, TailKind::public_flag},
    {"115", detail::hosts_row2, "/s/", RunKind::word, TailKind::password},
    {"139 cloud", detail::hosts_row3, "/m/i?", RunKind::word, TailKind::none},
    {"189 cloud", detail::hosts_row4, "/t/", RunKind::word, TailKind::access_code},
    {"Baidu", detail::hosts_row5, "/s/", RunKind::word_or_hyphen, TailKind::pwd},
    {"123pan", detail::hosts_row6, "/s/", RunKind::word_or_hyphen, TailKind::extraction_code},
}};

// The end (offset one past the last byte) of the link that starts at `start`
// in `text`, by the first row of `pattern` that accepts one there; 0 when no
// row does.
std::size_t match_link_at(std::string_view text, std::size_t start) noexcept;

// The links of one message rendering: views into `rendering`, in the order of
// their positions, non-overlapping, repeats included.
std::vector<std::string_view> find_links(std::string_view rendering);

// The same, appended to `out` (which is not cleared), so a caller can reuse it.
void find_links(std::string_view rendering, std::vector<std::string_view>& out);

} // namespace chanrelay::search
