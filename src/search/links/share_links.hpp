// The typed link table of /api/search: twelve kinds of share links, each with
// the extraction code (password) it carries in its URL or on its line. It
// sits beside the six rows of GET / (pattern.hpp), which it leaves as they
// are, and uses the same scanner pieces (scan.hpp).
//
// The rows, as matched (ASCII letters without regard to case; a "run" is one
// or more ASCII letters, digits or "_", which share codes are made of, so
// that text written right after a link, Chinese or not, does not join it;
// "http" or "https" then "://" before every host):
//   baidu   pan.baidu.com/s/ + run-with-hyphens; code from "?pwd=" / "&pwd="
//   aliyun  alipan.com, aliyundrive.com, with or without "www.", /s/ + run
//   quark   pan.quark.cn/s/ + run; code from "?pwd=" / "&pwd="
//   uc      drive.uc.cn/s/ + run, then "?public=1" if it follows
//   115     115.com, 115cdn.com, anxia.com /s/ + run; code from "?password="
//           (one "#" after it belongs to the link)
//   tianyi  cloud.189.cn/t/ + run, and cloud.189.cn/web/share?code= + run;
//           code from a following "（访问码：" run "）", which the link does
//           not take in (the same link is written with it and without)
//   mobile  caiyun.139.com and yun.139.com: /m/i? + run, /w/i/ + run, and
//           yun.139.com/shareweb/#/w/i/ + run
//   123     123pan.com, 123pan.cn, 123684.com, 123685.com, 123912.com,
//           123592.com, 123865.com, with or without "www.", /s/ +
//           run-with-hyphens; code from "?提取码:" or "?pwd=" / "&pwd="
//   pikpak  mypikpak.com/s/ + run
//   xunlei  pan.xunlei.com/s/ + run; code from "?pwd=" / "&pwd=" (one "#"
//           after it belongs to the link)
//   magnet  "magnet:?xt=urn:btih:" + 40 hex digits or 32 base32 characters
//           (the link ends there; further "&" parameters are not kept)
//   ed2k    "ed2k://|file|", then anything but a line break up to the first "|/"
// A code in a URL is a run. A link without one takes the first of
// "提取码：", "提取码:", "密码：", "访问码：", "pwd=" that follows it on its
// line before the next link, or else one that starts (after blanks) the next
// line that is not blank, before the next link; with ASCII spaces after it,
// and then 4 to 8 ASCII letters or digits that are a whole run (not followed
// by another letter, digit or "_").
#pragma once

#include <array>
#include <string_view>
#include <vector>

namespace chanrelay::search {

// The link types, in the order the answer lists them.
inline constexpr std::array<std::string_view, 12> share_types{
    "baidu", "aliyun", "quark", "uc", "115", "tianyi", "mobile", "123", "pikpak", "xunlei", "magnet", "ed2k"};

struct ShareLink {
    std::string_view type;     // one of share_types
    std::string_view url;      // a view into the rendering
    std::string_view password; // a view into the rendering; empty when none
};

// The links of one message rendering, in the order of their positions,
// non-overlapping, repeats included; appended to `out` (not cleared).
void find_share_links(std::string_view rendering, std::vector<ShareLink>& out);

std::vector<ShareLink> find_share_links(std::string_view rendering);

} // namespace chanrelay::search
