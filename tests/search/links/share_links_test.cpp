/*
 * Tests find_share_links, which scans text for cloud-drive share links, magnet links and ed2k
 * links, and reports each one's type, URL and extraction code as views into that text. Every case
 * runs through scan, which copies the input into an exactly sized heap buffer, checks that every
 * view lies inside it, and copies the views into owning Found values for comparison. The first
 * table covers each link type and where its code may sit. The second covers neighbouring links and
 * which link a code belongs to. Two plain tests cover find_links on the same text and the
 * appending overload.
 */
#include "search/links/share_links.hpp"

#include "search/links/pattern.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace chanrelay::search {
namespace {

// An owning copy of a ShareLink, so results outlive the buffer they were found in and can be
// compared with the defaulted ==.
struct Found {
    std::string type, url, password;
    bool operator==(const Found&) const = default;
};

// Lets gtest print a Found in a failure message, quoting the password so an empty one is visible.
std::ostream& operator<<(std::ostream& os, const Found& f) {
    return os << "{" << f.type << ", " << f.url << ", '" << f.password << "'}";
}

// find_share_links over a heap copy of exactly the input's size (so an
// over-read shows under AddressSanitizer); every view must lie inside it.
std::vector<Found> scan(std::string_view input) {
    // No room for a terminator is added, so a read one byte past the text falls outside the
    // allocation.
    auto buffer = std::make_unique<char[]>(input.size());
    std::copy(input.begin(), input.end(), buffer.get());
    // The views are checked against this buffer, not against the caller's input, so a link that
    // pointed into the input would fail the bounds checks.
    const std::string_view text(buffer.get(), input.size());
    std::vector<Found> out;
    for (const ShareLink& link : find_share_links(text)) {
        // Both the start and the end of the URL must lie within the scanned text.
        EXPECT_GE(link.url.data(), text.data());
        EXPECT_LE(link.url.data() + link.url.size(), text.data() + text.size());
        // Only a non-empty password is bounds-checked, since an empty view may point anywhere
        // without being read.
        if (!link.password.empty()) {
            EXPECT_GE(link.password.data(), text.data());
            EXPECT_LE(link.password.data() + link.password.size(), text.data() + text.size());
        }
        // Copied before return, because the buffer the views point into is freed when scan
        // returns.
        out.push_back({std::string(link.type), std::string(link.url), std::string(link.password)});
    }
    return out;
}

// One row of a table: a name for failure output, the text to scan, and the links expected in order
// of appearance.
struct ShareCase {
    const char* name;
    std::string input;
    std::vector<Found> expected;
};

// gtest prints the parameter through this, so a failing row shows its name instead of a byte dump.
void PrintTo(const ShareCase& c, std::ostream* os) { *os << c.name; }

class ShareLinksTest : public ::testing::TestWithParam<ShareCase> {};

TEST_P(ShareLinksTest, FindsTheLinksWithTheirTypesAndCodes) {
    // The input is streamed after the comparison so a failure shows the text that was scanned.
    EXPECT_EQ(scan(GetParam().input), GetParam().expected) << GetParam().input;
}

// Shared URLs reused across rows, so the expected values can be built from the same strings as the
// inputs.
const std::string baidu = "https://pan.baidu.com/s/1Xb3kK9-aQpLmN7vT2yHcZw";
const std::string quark = "https://pan.quark.cn/s/7f3b2c1d9e8a";
// Forty hex digits; the magnet rows expect a hash of this length to be found and a 12-digit one
// not to be.
const std::string hash40 = "c9e15763f722f23e98a29decdfae341b98d53056";

// Rows by link type. An in-URL ?pwd= or ?password= stays in the URL and also becomes the password,
// matched without regard to case. A code label with a fullwidth colon after the link, on its line
// or starting the next, gives the password without joining the URL. A URL ends at non-ASCII text,
// so quark_followed_by_chinese stops before the Chinese label, and tianyi links stop before a
// fullwidth parenthesis even when it is unclosed. The uc #/list fragment is dropped, but a 115 or
// xunlei trailing # is kept. Magnet URLs end at &, and ed2k needs its closing |/ on the same line.
INSTANTIATE_TEST_SUITE_P(
    EveryType, ShareLinksTest,
    ::testing::Values(
        ShareCase{"baidu_pwd_in_url",
                  "链接: " + baidu + "?pwd=8k3m 复制这段内容",
                  {{"baidu", baidu + "?pwd=8k3m", "8k3m"}}},
        ShareCase{"baidu_code_after_on_its_line",
                  "链接：" + baidu + " 提取码：8k3m\n--来自百度网盘超级会员的分享",
                  {{"baidu", baidu, "8k3m"}}},
        ShareCase{"baidu_code_starting_the_next_line",
                  "链接：" + baidu + "\n提取码：8k3m",
                  {{"baidu", baidu, "8k3m"}}},
        ShareCase{"baidu_upper_case_host",
                  "HTTPS://PAN.BAIDU.COM/s/1abc?PWD=ab12",
                  {{"baidu", "HTTPS://PAN.BAIDU.COM/s/1abc?PWD=ab12", "ab12"}}},
        ShareCase{"aliyun_every_host",
                  "https://www.alipan.com/s/tJ2sVqV8KmW https://alipan.com/s/Xy7 "
                  "https://www.aliyundrive.com/s/Wk5rA2mPq7x https://aliyundrive.com/s/Q1",
                  {{"aliyun", "https://www.alipan.com/s/tJ2sVqV8KmW", ""},
                   {"aliyun", "https://alipan.com/s/Xy7", ""},
                   {"aliyun", "https://www.aliyundrive.com/s/Wk5rA2mPq7x", ""},
                   {"aliyun", "https://aliyundrive.com/s/Q1", ""}}},
        ShareCase{"aliyun_code_in_text",
                  "阿里：https://www.alipan.com/s/tJ2sVqV8KmW 密码：x9k2",
                  {{"aliyun", "https://www.alipan.com/s/tJ2sVqV8KmW", "x9k2"}}},
        ShareCase{"quark_plain_and_with_pwd",
                  quark + " " + quark + "?pwd=AbCd",
                  {{"quark", quark, ""}, {"quark", quark + "?pwd=AbCd", "AbCd"}}},
        ShareCase{
            "quark_followed_by_chinese", "夸克" + quark + "提取码:Zx81全集", {{"quark", quark, "Zx81"}}},
        ShareCase{"uc_public_flag",
                  "https://drive.uc.cn/s/8a1b2c3d4e5f6?public=1#/list",
                  {{"uc", "https://drive.uc.cn/s/8a1b2c3d4e5f6?public=1", ""}}},
        ShareCase{
            "115_every_host_and_password",
            "https://115.com/s/sw6x1k23abc?password=h8k2# https://115cdn.com/s/swzq0ab3c4d?password=x7y8 "
            "https://anxia.com/s/swh2k1c 访问码：p0o9",
            {{"115", "https://115.com/s/sw6x1k23abc?password=h8k2#", "h8k2"},
             {"115", "https://115cdn.com/s/swzq0ab3c4d?password=x7y8", "x7y8"},
             {"115", "https://anxia.com/s/swh2k1c", "p0o9"}}},
        ShareCase{"tianyi_both_paths",
                  "https://cloud.189.cn/t/EfQbAvFz6rYz（访问码：h7k2） "
                  "https://cloud.189.cn/web/share?code=UBrMJbNzYJZb",
                  {{"tianyi", "https://cloud.189.cn/t/EfQbAvFz6rYz", "h7k2"},
                   {"tianyi", "https://cloud.189.cn/web/share?code=UBrMJbNzYJZb", ""}}},
        ShareCase{"tianyi_access_code_is_not_part_of_the_url",
                  "https://cloud.189.cn/t/AbCdEf12（访问码：ty34） https://cloud.189.cn/t/AbCdEf12 "
                  "https://cloud.189.cn/web/share?code=UBrM（访问码：ab_12）",
                  {{"tianyi", "https://cloud.189.cn/t/AbCdEf12", "ty34"},
                   {"tianyi", "https://cloud.189.cn/t/AbCdEf12", ""},
                   {"tianyi", "https://cloud.189.cn/web/share?code=UBrM", "ab_12"}}},
        ShareCase{"tianyi_unclosed_access_code_stays_outside",
                  "https://cloud.189.cn/t/EfQb（访问码：h7k2",
                  {{"tianyi", "https://cloud.189.cn/t/EfQb", "h7k2"}}},
        ShareCase{"mobile_every_form",
                  "https://caiyun.139.com/m/i?0F5CJAd6hWyUz https://caiyun.139.com/w/i/2nQQxiGbk4Iex "
                  "https://yun.139.com/m/i?1a2b https://yun.139.com/shareweb/#/w/i/2pfA9bd8VY8lG",
                  {{"mobile", "https://caiyun.139.com/m/i?0F5CJAd6hWyUz", ""},
                   {"mobile", "https://caiyun.139.com/w/i/2nQQxiGbk4Iex", ""},
                   {"mobile", "https://yun.139.com/m/i?1a2b", ""},
                   {"mobile", "https://yun.139.com/shareweb/#/w/i/2pfA9bd8VY8lG", ""}}},
        ShareCase{
            "123_codes_and_hosts",
            "https://www.123pan.com/s/A6cAVv-BQqAh?提取码:Qw3e "
            "https://www.123684.com/s/u9izjv-Xtxgd?pwd=Ab12 "
            "https://123912.com/s/abc-def 提取码: 5566 https://123pan.cn/s/x1 https://www.123865.com/s/y2 "
            "https://123592.com/s/z3 https://123685.com/s/w4",
            {{"123", "https://www.123pan.com/s/A6cAVv-BQqAh?提取码:Qw3e", "Qw3e"},
             {"123", "https://www.123684.com/s/u9izjv-Xtxgd?pwd=Ab12", "Ab12"},
             {"123", "https://123912.com/s/abc-def", "5566"},
             {"123", "https://123pan.cn/s/x1", ""},
             {"123", "https://www.123865.com/s/y2", ""},
             {"123", "https://123592.com/s/z3", ""},
             {"123", "https://123685.com/s/w4", ""}}},
        ShareCase{"pikpak",
                  "PikPak: https://mypikpak.com/s/VNwXb8eR8fK4ay3kPWbYd3Zko1",
                  {{"pikpak", "https://mypikpak.com/s/VNwXb8eR8fK4ay3kPWbYd3Zko1", ""}}},
        ShareCase{"xunlei_pwd_and_hash",
                  "迅雷云盘 https://pan.xunlei.com/s/VNxkL8K2f_yR3Qm1A?pwd=s5wq# 复制",
                  {{"xunlei", "https://pan.xunlei.com/s/VNxkL8K2f_yR3Qm1A?pwd=s5wq#", "s5wq"}}},
        ShareCase{"magnet_hex_and_base32",
                  "magnet:?xt=urn:btih:" + hash40 +
                      "&dn=Film MAGNET:?XT=URN:BTIH:ZOCMZQIPFFW7OLLMIC5HUB6BPCSDEOQU",
                  {{"magnet", "magnet:?xt=urn:btih:" + hash40, ""},
                   {"magnet", "MAGNET:?XT=URN:BTIH:ZOCMZQIPFFW7OLLMIC5HUB6BPCSDEOQU", ""}}},
        ShareCase{"magnet_short_hash_is_none", "magnet:?xt=urn:btih:c9e15763f722 magnet:?dn=x", {}},
        ShareCase{
            "ed2k",
            "ed2k://|file|Film.2024.1080p.mkv|1234567890|0123456789ABCDEF0123456789ABCDEF|/ 下载",
            {{"ed2k", "ed2k://|file|Film.2024.1080p.mkv|1234567890|0123456789ABCDEF0123456789ABCDEF|/", ""}}},
        ShareCase{"ed2k_without_its_end_on_the_line", "ed2k://|file|Film.mkv|123|abc\n|/", {}}));

// Rows on how links and codes interact. Links glued together with no separators are still split. A
// code goes only to the nearest link before it, on that link's line or at the start of a following
// line, even past blank or whitespace-only lines. A code two lines down, or one that is not at the
// start of its line, is not taken. In code_lengths, 3 and 9 characters are refused and 8 accepted.
// A code ending in a hyphen is cut there (ab12-x gives ab12). Hosts with extra labels, other paths
// and links with an empty id give nothing.
INSTANTIATE_TEST_SUITE_P(
    Neighbours, ShareLinksTest,
    ::testing::Values(
        ShareCase{"adjacent_without_separators",
                  "https://cloud.189.cn/t/Ef（访问码：h7k2）https://pan.xunlei.com/s/"
                  "VN1?pwd=s5wq#magnet:?xt=urn:btih:" +
                      hash40 + "ed2k://|file|a.mkv|1|ff|/" + quark,
                  {{"tianyi", "https://cloud.189.cn/t/Ef", "h7k2"},
                   {"xunlei", "https://pan.xunlei.com/s/VN1?pwd=s5wq#", "s5wq"},
                   {"magnet", "magnet:?xt=urn:btih:" + hash40, ""},
                   {"ed2k", "ed2k://|file|a.mkv|1|ff|/", ""},
                   {"quark", quark, ""}}},
        ShareCase{"a_code_belongs_to_the_link_before_it",
                  baidu + " " + quark + " 提取码：1234",
                  {{"baidu", baidu, ""}, {"quark", quark, "1234"}}},
        ShareCase{
            "code_lengths",
            quark + " pwd=abc " + baidu + " 密码：123456789 https://pan.quark.cn/s/b pwd=ab12cd34",
            {{"quark", quark, ""}, {"baidu", baidu, ""}, {"quark", "https://pan.quark.cn/s/b", "ab12cd34"}}},
        ShareCase{
            "a_code_is_a_whole_run",
            quark + " 提取码：AB12_x " + baidu + " 提取码：ab12-x https://pan.quark.cn/s/b 密码：abcd1234z",
            {{"quark", quark, ""}, {"baidu", baidu, "ab12"}, {"quark", "https://pan.quark.cn/s/b", ""}}},
        ShareCase{"a_code_under_its_link",
                  "名称：X\n链接：https://pan.quark.cn/s/abcd1234\n提取码：qk51",
                  {{"quark", "https://pan.quark.cn/s/abcd1234", "qk51"}}},
        ShareCase{"a_code_under_its_link_past_blank_lines",
                  quark + "\r\n \r\n\n\t提取码： qk51\r\n",
                  {{"quark", quark, "qk51"}}},
        ShareCase{"a_code_under_the_next_link_is_that_links",
                  baidu + "\n" + quark + "\n密码：qk51",
                  {{"baidu", baidu, ""}, {"quark", quark, "qk51"}}},
        ShareCase{"a_code_two_lines_down_or_inside_the_next_line_is_not_its",
                  baidu + "\n备注\n提取码：qk51 " + quark + "\n名称 提取码：ab12",
                  {{"baidu", baidu, ""}, {"quark", quark, ""}}},
        ShareCase{"a_code_on_the_links_line_comes_first",
                  baidu + " 提取码：ab12\n提取码：cd34 " + quark + "\n\n提取码：ef56",
                  {{"baidu", baidu, "ab12"}, {"quark", quark, "ef56"}}},
        ShareCase{"lookalike_hosts",
                  "https://pan.baidu.com.evil/s/1 https://xpan.quark.cn/s/1 https://pan.baidu.com/share/x",
                  {}},
        ShareCase{"no_code_run", "https://pan.quark.cn/s/ https://pan.quark.cn/s/?pwd=1234", {}},
        ShareCase{"buttons_and_entities_on_their_own_lines",
                  "资源\n" + quark + "\n" + baidu + "?pwd=8k3m",
                  {{"quark", quark, ""}, {"baidu", baidu + "?pwd=8k3m", "8k3m"}}}));

// The table of GET / is untouched by the typed table: the same text gives
// it exactly its own links.
TEST(ShareLinks, LeaveTheTableOfGetAlone) {
    const std::string text = "https://www.alipan.com/s/AbC https://alipan.com/s/AbC " + quark + "?pwd=AbCd " +
                             "https://mypikpak.com/s/VN1 magnet:?xt=urn:btih:" + hash40;
    std::vector<std::string> links;
    for (auto link : find_links(text))
        links.emplace_back(link);
    EXPECT_EQ(links, (std::vector<std::string>{"https://www.alipan.com/s/AbC", quark}));
    EXPECT_EQ(scan(text).size(), 5u);
}

TEST(ShareLinks, AppendsWithoutClearing) {
    // The pre-existing entry views a string literal, so it stays valid while the test inspects it.
    std::vector<ShareLink> out{{"quark", "kept", ""}};
    // The links found are views into the text it is given.
    const std::string text = quark + " " + quark;
    // Appends two quark links after the kept entry; out[1] and out[2] both view the text built
    // above.
    find_share_links(text, out);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].url, "kept");
    EXPECT_EQ(out[2].url, quark);
}

} // namespace
} // namespace chanrelay::search
