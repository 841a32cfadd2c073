/*
 * Tests find_links, which picks share links of six cloud-drive kinds out of UTF-8 text, and
 * match_link_at, the same rule applied at one byte position. Each link kind is a row of the
 * pattern table: its hosts, a path, a run kind saying which characters the share code may use, and
 * a tail kind for what may follow the code. Table cases per row and at link boundaries go through
 * scan(), which also checks the returned views. The Reference class restates the rules over
 * decoded code points, and differential tests compare it, and a position-by-position loop over
 * match_link_at, with the scanner on generated text.
 */
#include "search/links/pattern.hpp"

#include "search/links/unicode_classes.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace chanrelay::search {
namespace {

// The differential tests run fewer inputs under the sanitizers, which slow
// the reference scanner down some forty times.
#if defined(__SANITIZE_ADDRESS__)
constexpr int scale = 10;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// Divides the iteration counts and the lower bound on links found in the differential tests.
constexpr int scale = 10;
#else
// Clang reports AddressSanitizer through __has_feature rather than through __SANITIZE_ADDRESS__.
constexpr int scale = 1;
#endif
#else
// Neither check is available, so the full counts run.
constexpr int scale = 1;
#endif

using Links = std::vector<std::string>;

// Runs find_links over a heap copy of exactly the input's size (so an
// over-read shows under AddressSanitizer) and checks that every link is a
// view into that copy, in order and without overlap.
Links scan(std::string_view input) {
    // A fresh heap copy, so every returned view can be checked to lie inside it; the view below
    // covers only the input's own bytes.
    auto buffer = std::make_unique<char[]>(input.size() + 1);
    std::copy(input.begin(), input.end(), buffer.get());
    const std::string_view text(buffer.get(), input.size());
    Links out;
    // Each link must start at or after the end of the previous one, which rules out overlap and
    // reordering.
    const char* last_end = text.data();
    for (std::string_view link : find_links(text)) {
        EXPECT_GE(link.data(), last_end);
        // The link must end inside the copied text.
        EXPECT_LE(link.data() + link.size(), text.data() + text.size());
        EXPECT_FALSE(link.empty());
        last_end = link.data() + link.size();
        // Copied out, since the buffer is freed on return.
        out.emplace_back(link);
    }
    return out;
}

struct LinkCase {
    const char* name;
    std::string input;
    Links expected;
};

// Prints only the name, keeping failure output short when the input holds raw bytes.
void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.name; }

class FindLinksTest : public ::testing::TestWithParam<LinkCase> {};

TEST_P(FindLinksTest, FindsExactlyTheExpectedLinks) {
    const LinkCase& c = GetParam();
    EXPECT_EQ(scan(c.input), c.expected) << c.name << ": " << c.input;
}

// The case name becomes the test's suffix, so names must be unique within an instantiation and
// made of letters, digits and underscores.
std::string case_name(const ::testing::TestParamInfo<LinkCase>& info) { return info.param.name; }

// Row 1: Alipan/Aliyundrive, Quark, UC.
INSTANTIATE_TEST_SUITE_P(
    Row1, FindLinksTest,
    ::testing::Values(
        LinkCase{"alipan", "https://www.alipan.com/s/AbC123", {"https://www.alipan.com/s/AbC123"}},
        LinkCase{"aliyundrive", "https://www.aliyundrive.com/s/xYz9", {"https://www.aliyundrive.com/s/xYz9"}},
        LinkCase{"quark", "https://pan.quark.cn/s/4f3a2b1c", {"https://pan.quark.cn/s/4f3a2b1c"}},
        LinkCase{"uc", "https://drive.uc.cn/s/abc_12", {"https://drive.uc.cn/s/abc_12"}},
        LinkCase{"http_scheme", "http://pan.quark.cn/s/abc", {"http://pan.quark.cn/s/abc"}},
        LinkCase{
            "public_flag", "https://pan.quark.cn/s/abc?public=1 x", {"https://pan.quark.cn/s/abc?public=1"}},
        LinkCase{"public_flag_at_end",
                 "https://pan.quark.cn/s/abc?public=1",
                 {"https://pan.quark.cn/s/abc?public=1"}},
        LinkCase{"public_flag_further_digit",
                 "https://pan.quark.cn/s/abc?public=12",
                 {"https://pan.quark.cn/s/abc?public=1"}},
        LinkCase{"public_other_digit", "https://pan.quark.cn/s/abc?public=0", {"https://pan.quark.cn/s/abc"}},
        LinkCase{
            "public_other_digit_2", "https://pan.quark.cn/s/abc?public=2", {"https://pan.quark.cn/s/abc"}},
        LinkCase{"public_no_value", "https://pan.quark.cn/s/abc?public=", {"https://pan.quark.cn/s/abc"}},
        LinkCase{"public_cut", "https://pan.quark.cn/s/abc?publ", {"https://pan.quark.cn/s/abc"}},
        LinkCase{
            "public_upper", "https://pan.quark.cn/s/abc?PUBLIC=1", {"https://pan.quark.cn/s/abc?PUBLIC=1"}},
        LinkCase{
            "public_with_ampersand", "https://pan.quark.cn/s/abc&public=1", {"https://pan.quark.cn/s/abc"}},
        LinkCase{"empty_code", "https://pan.quark.cn/s/", {}},
        LinkCase{"empty_code_then_space", "https://pan.quark.cn/s/ abc", {}},
        LinkCase{"code_starting_with_hyphen", "https://pan.quark.cn/s/-abc", {}},
        LinkCase{"hyphen_ends_run", "https://pan.quark.cn/s/ab-cd", {"https://pan.quark.cn/s/ab"}},
        LinkCase{"alipan_without_www", "https://alipan.com/s/abc", {}},
        LinkCase{"aliyundrive_without_www", "https://aliyundrive.com/s/abc", {}},
        LinkCase{"quark_with_www", "https://www.pan.quark.cn/s/abc", {}},
        LinkCase{"uc_with_www", "https://www.drive.uc.cn/s/abc", {}},
        LinkCase{"quark_without_pan", "https://quark.cn/s/abc", {}},
        LinkCase{"extra_label", "https://x.pan.quark.cn/s/abc", {}},
        LinkCase{"extra_label_www", "https://m.www.alipan.com/s/abc", {}},
        LinkCase{"user_part", "https://user@pan.quark.cn/s/abc", {}},
        LinkCase{"user_and_password", "https://u:p@pan.quark.cn/s/abc", {}},
        LinkCase{"port", "https://pan.quark.cn:443/s/abc", {}},
        LinkCase{"longer_host", "https://pan.quark.cn.example.com/s/abc", {}},
        LinkCase{"host_then_dot", "https://pan.quark.cn./s/abc", {}},
        LinkCase{"wrong_path", "https://pan.quark.cn/t/abc", {}},
        LinkCase{"path_without_slash", "https://pan.quark.cn/sabc", {}},
        LinkCase{"no_path", "https://pan.quark.cn", {}},
        LinkCase{"path_capital", "https://pan.quark.cn/S/abc", {"https://pan.quark.cn/S/abc"}},
        LinkCase{"all_upper", "HTTPS://PAN.QUARK.CN/S/ABC", {"HTTPS://PAN.QUARK.CN/S/ABC"}},
        LinkCase{
            "mixed_case", "hTtPs://Www.AliPan.CoM/s/aBc?Public=1", {"hTtPs://Www.AliPan.CoM/s/aBc?Public=1"}},
        LinkCase{"kelvin_sign_is_not_k", "https://pan.quar\u212A.cn/s/abc", {}},
        LinkCase{"long_s_is_not_s", "http\u017F://pan.quark.cn/s/abc", {}},
        LinkCase{"long_s_in_path", "https://pan.quark.cn/\u017F/abc", {}},
        LinkCase{"dotless_i_is_not_i", "https://dr\u0131ve.uc.cn/s/abc", {}},
        LinkCase{"capital_dotted_i_is_not_i", "https://dr\u0130ve.uc.cn/s/abc", {}},
        LinkCase{"fullwidth_letters_in_host", "https://pan.ｑuark.cn/s/abc", {}}),
    case_name);

// Row 2: 115.
INSTANTIATE_TEST_SUITE_P(
    Row2, FindLinksTest,
    ::testing::Values(
        LinkCase{
            "host_115", "https://115.com/s/sw3abc?password=x1y2", {"https://115.com/s/sw3abc?password=x1y2"}},
        LinkCase{"host_115cdn",
                 "https://115cdn.com/s/sw3abc?password=x1y2 ",
                 {"https://115cdn.com/s/sw3abc?password=x1y2"}},
        LinkCase{"host_anxia",
                 "https://anxia.com/s/sw3abc?password=x1y2",
                 {"https://anxia.com/s/sw3abc?password=x1y2"}},
        LinkCase{"one_hash", "https://115.com/s/abc?password=xyz#", {"https://115.com/s/abc?password=xyz#"}},
        LinkCase{"second_hash_not_taken",
                 "https://115.com/s/abc?password=xyz##",
                 {"https://115.com/s/abc?password=xyz#"}},
        LinkCase{"hash_then_text",
                 "https://115.com/s/abc?password=xyz#tag",
                 {"https://115.com/s/abc?password=xyz#"}},
        LinkCase{"without_password", "https://115.com/s/abc", {}},
        LinkCase{"without_password_then_text", "https://115.com/s/abc 访问码 xyz", {}},
        LinkCase{"empty_password", "https://115.com/s/abc?password=", {}},
        LinkCase{"empty_password_hash", "https://115.com/s/abc?password=#", {}},
        LinkCase{"hyphen_in_code", "https://115.com/s/ab-c?password=xy", {}},
        LinkCase{"hyphen_in_password",
                 "https://115.com/s/abc?password=xy-z",
                 {"https://115.com/s/abc?password=xy"}},
        LinkCase{"ampersand_password", "https://115.com/s/abc&password=xy", {}},
        LinkCase{"with_www", "https://www.115.com/s/abc?password=xy", {}},
        LinkCase{"cdn_with_www", "https://www.115cdn.com/s/abc?password=xy", {}},
        LinkCase{"password_upper",
                 "HTTPS://115CDN.COM/S/ABC?PASSWORD=XY",
                 {"HTTPS://115CDN.COM/S/ABC?PASSWORD=XY"}},
        LinkCase{"cjk_password",
                 "https://115.com/s/abc?password=提取码，",
                 {"https://115.com/s/abc?password=提取码"}},
        LinkCase{"port", "https://115.com:80/s/abc?password=xy", {}}),
    case_name);

// Row 3: the 139 cloud.
INSTANTIATE_TEST_SUITE_P(
    Row3, FindLinksTest,
    ::testing::Values(
        LinkCase{"plain",
                 "https://caiyun.139.com/m/i?0F5CJUOrpy8oq",
                 {"https://caiyun.139.com/m/i?0F5CJUOrpy8oq"}},
        LinkCase{"upper_path", "https://caiyun.139.com/M/I?abc", {"https://caiyun.139.com/M/I?abc"}},
        LinkCase{"run_ends_at_ampersand",
                 "https://caiyun.139.com/m/i?abc&x=1",
                 {"https://caiyun.139.com/m/i?abc"}},
        LinkCase{"no_question_mark", "https://caiyun.139.com/m/iabc", {}},
        LinkCase{"empty_code", "https://caiyun.139.com/m/i?", {}},
        LinkCase{"other_path", "https://caiyun.139.com/w/i/abc", {}},
        LinkCase{"with_www", "https://www.caiyun.139.com/m/i?abc", {}},
        LinkCase{"hyphen_ends_run", "https://caiyun.139.com/m/i?ab-c", {"https://caiyun.139.com/m/i?ab"}}),
    case_name);

// Row 4: the 189 cloud.
INSTANTIATE_TEST_SUITE_P(
    Row4, FindLinksTest,
    ::testing::Values(
        LinkCase{"plain", "https://cloud.189.cn/t/AbCd12", {"https://cloud.189.cn/t/AbCd12"}},
        LinkCase{"access_code",
                 "https://cloud.189.cn/t/AbCd12（访问码：ab12）",
                 {"https://cloud.189.cn/t/AbCd12（访问码：ab12）"}},
        LinkCase{"access_code_then_text",
                 "https://cloud.189.cn/t/AbCd12（访问码：ab12）更多",
                 {"https://cloud.189.cn/t/AbCd12（访问码：ab12）"}},
        LinkCase{"ascii_parentheses",
                 "https://cloud.189.cn/t/AbCd12(访问码：ab12)",
                 {"https://cloud.189.cn/t/AbCd12"}},
        LinkCase{
            "ascii_colon", "https://cloud.189.cn/t/AbCd12（访问码:ab12）", {"https://cloud.189.cn/t/AbCd12"}},
        LinkCase{
            "no_closing", "https://cloud.189.cn/t/AbCd12（访问码：ab12", {"https://cloud.189.cn/t/AbCd12"}},
        LinkCase{"ascii_closing",
                 "https://cloud.189.cn/t/AbCd12（访问码：ab12)",
                 {"https://cloud.189.cn/t/AbCd12"}},
        LinkCase{"space_inside",
                 "https://cloud.189.cn/t/AbCd12（访问码：ab 12）",
                 {"https://cloud.189.cn/t/AbCd12"}},
        LinkCase{"space_before_code",
                 "https://cloud.189.cn/t/AbCd12（访问码： ab12）",
                 {"https://cloud.189.cn/t/AbCd12"}},
        LinkCase{
            "empty_code", "https://cloud.189.cn/t/AbCd12（访问码：）", {"https://cloud.189.cn/t/AbCd12"}},
        LinkCase{"no_parenthesis",
                 "https://cloud.189.cn/t/AbCd12访问码：ab12",
                 {"https://cloud.189.cn/t/AbCd12访问码"}},
        LinkCase{"space_before_tail",
                 "https://cloud.189.cn/t/AbCd12 （访问码：ab12）",
                 {"https://cloud.189.cn/t/AbCd12"}},
        LinkCase{"hyphen_ends_run", "https://cloud.189.cn/t/Ab-Cd", {"https://cloud.189.cn/t/Ab"}},
        LinkCase{"without_code", "https://cloud.189.cn/t/", {}},
        LinkCase{"other_path", "https://cloud.189.cn/web/share?code=abc", {}},
        LinkCase{"with_www", "https://www.cloud.189.cn/t/abc", {}}),
    case_name);

// Row 5: Baidu.
INSTANTIATE_TEST_SUITE_P(
    Row5, FindLinksTest,
    ::testing::Values(
        LinkCase{"plain", "https://pan.baidu.com/s/1AbC-dEf_g", {"https://pan.baidu.com/s/1AbC-dEf_g"}},
        LinkCase{"leading_hyphen", "https://pan.baidu.com/s/-abc", {"https://pan.baidu.com/s/-abc"}},
        LinkCase{"only_hyphen", "https://pan.baidu.com/s/-", {"https://pan.baidu.com/s/-"}},
        LinkCase{"pwd_question",
                 "https://pan.baidu.com/s/1abc?pwd=ab12",
                 {"https://pan.baidu.com/s/1abc?pwd=ab12"}},
        LinkCase{"pwd_ampersand",
                 "https://pan.baidu.com/s/1abc&pwd=ab12",
                 {"https://pan.baidu.com/s/1abc&pwd=ab12"}},
        LinkCase{
            "pwd_five", "https://pan.baidu.com/s/1abc?pwd=ab123", {"https://pan.baidu.com/s/1abc?pwd=ab12"}},
        LinkCase{"pwd_three", "https://pan.baidu.com/s/1abc?pwd=ab1", {"https://pan.baidu.com/s/1abc"}},
        LinkCase{"pwd_three_then_space",
                 "https://pan.baidu.com/s/1abc?pwd=ab1 x",
                 {"https://pan.baidu.com/s/1abc"}},
        LinkCase{
            "pwd_with_hyphen", "https://pan.baidu.com/s/1abc?pwd=ab-1", {"https://pan.baidu.com/s/1abc"}},
        LinkCase{"pwd_empty", "https://pan.baidu.com/s/1abc?pwd=", {"https://pan.baidu.com/s/1abc"}},
        LinkCase{
            "pwd_upper", "https://pan.baidu.com/s/1abc?PWD=AB12", {"https://pan.baidu.com/s/1abc?PWD=AB12"}},
        LinkCase{"pwd_cjk",
                 "https://pan.baidu.com/s/1abc?pwd=提取码四五",
                 {"https://pan.baidu.com/s/1abc?pwd=提取码四"}},
        LinkCase{"pwd_after_hash", "https://pan.baidu.com/s/1abc#pwd=ab12", {"https://pan.baidu.com/s/1abc"}},
        LinkCase{"pwd_other_key", "https://pan.baidu.com/s/1abc?pw=ab12", {"https://pan.baidu.com/s/1abc"}},
        LinkCase{
            "en_dash_ends_run", "https://pan.baidu.com/s/1abc\u2013def", {"https://pan.baidu.com/s/1abc"}},
        LinkCase{"fullwidth_hyphen_ends_run",
                 "https://pan.baidu.com/s/1abc\uFF0Ddef",
                 {"https://pan.baidu.com/s/1abc"}},
        LinkCase{"other_path", "https://pan.baidu.com/share/init?surl=abc", {}},
        LinkCase{"with_www", "https://www.pan.baidu.com/s/1abc", {}},
        LinkCase{"without_pan", "https://baidu.com/s/1abc", {}}),
    case_name);

// Row 6: 123pan.
INSTANTIATE_TEST_SUITE_P(
    Row6, FindLinksTest,
    ::testing::Values(
        LinkCase{"host_123pan_com", "https://www.123pan.com/s/abc-def", {"https://www.123pan.com/s/abc-def"}},
        LinkCase{"host_123pan_cn", "https://www.123pan.cn/s/abc-def", {"https://www.123pan.cn/s/abc-def"}},
        LinkCase{"host_123684", "https://www.123684.com/s/abc", {"https://www.123684.com/s/abc"}},
        LinkCase{"host_123865", "https://www.123865.com/s/abc", {"https://www.123865.com/s/abc"}},
        LinkCase{"host_123912", "https://www.123912.com/s/abc", {"https://www.123912.com/s/abc"}},
        LinkCase{"host_123592", "https://www.123592.com/s/abc", {"https://www.123592.com/s/abc"}},
        LinkCase{"without_www", "https://123pan.com/s/abc", {}},
        LinkCase{"without_www_123684", "https://123684.com/s/abc", {}},
        LinkCase{
            "code", "https://www.123pan.com/s/abc?提取码:xyz1", {"https://www.123pan.com/s/abc?提取码:xyz1"}},
        LinkCase{"code_then_space",
                 "https://www.123pan.com/s/abc?提取码:xyz1 后面",
                 {"https://www.123pan.com/s/abc?提取码:xyz1"}},
        LinkCase{"code_then_newline",
                 "https://www.123pan.com/s/abc?提取码:xyz1\n后面",
                 {"https://www.123pan.com/s/abc?提取码:xyz1"}},
        LinkCase{"empty_code_then_space",
                 "https://www.123pan.com/s/abc?提取码: x",
                 {"https://www.123pan.com/s/abc?提取码:"}},
        LinkCase{"empty_code_at_end",
                 "https://www.123pan.com/s/abc?提取码:",
                 {"https://www.123pan.com/s/abc?提取码:"}},
        LinkCase{"empty_code_then_hash",
                 "https://www.123pan.com/s/abc?提取码:#",
                 {"https://www.123pan.com/s/abc?提取码:"}},
        LinkCase{
            "fullwidth_colon", "https://www.123pan.com/s/abc?提取码：xyz", {"https://www.123pan.com/s/abc"}},
        LinkCase{"punctuation_taken",
                 "https://www.123pan.com/s/abc?提取码:ab,\"c\"[d]（e）'$@!",
                 {"https://www.123pan.com/s/abc?提取码:ab,\"c\"[d]（e）'$@!"}},
        LinkCase{"hash_stops",
                 "https://www.123pan.com/s/abc?提取码:abcd#tag",
                 {"https://www.123pan.com/s/abc?提取码:abcd"}},
        LinkCase{"ideographic_space_stops",
                 "https://www.123pan.com/s/abc?提取码:ab\u3000x",
                 {"https://www.123pan.com/s/abc?提取码:ab"}},
        LinkCase{"nbsp_stops",
                 "https://www.123pan.com/s/abc?提取码:ab\u00A0x",
                 {"https://www.123pan.com/s/abc?提取码:ab"}},
        LinkCase{"nel_stops",
                 "https://www.123pan.com/s/abc?提取码:ab\u0085x",
                 {"https://www.123pan.com/s/abc?提取码:ab"}},
        LinkCase{"zero_width_space_taken",
                 "https://www.123pan.com/s/abc?提取码:ab\u200Bx\uFEFFy",
                 {"https://www.123pan.com/s/abc?提取码:ab\u200Bx\uFEFFy"}},
        LinkCase{"invalid_bytes_taken",
                 "https://www.123pan.com/s/abc?提取码:ab\xFF\xE4\xB8x y",
                 {"https://www.123pan.com/s/abc?提取码:ab\xFF\xE4\xB8x"}},
        LinkCase{"cut_sequence_at_end",
                 "https://www.123pan.com/s/abc?提取码:ab\xE3\x80",
                 {"https://www.123pan.com/s/abc?提取码:ab\xE3\x80"}},
        LinkCase{"glued_second_link_swallowed",
                 "https://www.123pan.com/s/abc?提取码:ab https://pan.quark.cn/s/q",
                 {"https://www.123pan.com/s/abc?提取码:ab", "https://pan.quark.cn/s/q"}},
        LinkCase{"glued_second_link_swallowed_no_space",
                 "https://www.123pan.com/s/abc?提取码:abhttps://pan.quark.cn/s/q",
                 {"https://www.123pan.com/s/abc?提取码:abhttps://pan.quark.cn/s/q"}},
        LinkCase{
            "at_and_dollar_end_run", "https://www.123pan.com/s/abc@x$y", {"https://www.123pan.com/s/abc"}},
        LinkCase{
            "upper", "HTTPS://WWW.123PAN.COM/S/ABC-D?提取码:X", {"HTTPS://WWW.123PAN.COM/S/ABC-D?提取码:X"}},
        LinkCase{
            "ampersand_code", "https://www.123pan.com/s/abc&提取码:xyz", {"https://www.123pan.com/s/abc"}}),
    case_name);

// Where links start and how they meet.
INSTANTIATE_TEST_SUITE_P(
    Boundaries, FindLinksTest,
    ::testing::Values(
        LinkCase{"empty", "", {}}, LinkCase{"no_links", "名称：电影 描述：没有链接", {}},
        LinkCase{"bare_separator", "://", {}}, LinkCase{"separator_at_start", "://pan.quark.cn/s/abc", {}},
        LinkCase{"short_scheme", "p://pan.quark.cn/s/abc", {}},
        LinkCase{"s_scheme", "s://pan.quark.cn/s/abc", {}}, LinkCase{"ttps", "ttps://pan.quark.cn/s/abc", {}},
        LinkCase{"ftp", "ftp://pan.quark.cn/s/abc", {}},
        LinkCase{"httpss", "httpss://pan.quark.cn/s/abc", {}},
        LinkCase{"one_slash", "https:/pan.quark.cn/s/abc", {}},
        LinkCase{"no_colon", "https//pan.quark.cn/s/abc", {}},
        LinkCase{"after_letters", "链接abchttps://pan.quark.cn/s/abc", {"https://pan.quark.cn/s/abc"}},
        LinkCase{"after_digits", "123https://pan.quark.cn/s/abc", {"https://pan.quark.cn/s/abc"}},
        LinkCase{"after_cjk", "夸克网盘https://pan.quark.cn/s/abc", {"https://pan.quark.cn/s/abc"}},
        LinkCase{"after_http_letters", "httphttps://pan.quark.cn/s/abc", {"https://pan.quark.cn/s/abc"}},
        LinkCase{"after_h", "hhttp://pan.quark.cn/s/abc", {"http://pan.quark.cn/s/abc"}},
        LinkCase{"after_invalid_byte", "\xFFhttps://pan.quark.cn/s/abc", {"https://pan.quark.cn/s/abc"}},
        LinkCase{"in_quotes", "\"https://pan.quark.cn/s/abc\"", {"https://pan.quark.cn/s/abc"}},
        LinkCase{"cjk_continues_run",
                 "https://pan.quark.cn/s/abc中文片名 x",
                 {"https://pan.quark.cn/s/abc中文片名"}},
        LinkCase{"kana_hangul_continue",
                 "https://pan.quark.cn/s/abcかな한글",
                 {"https://pan.quark.cn/s/abcかな한글"}},
        LinkCase{"fullwidth_letters_continue",
                 "https://pan.quark.cn/s/abcＡＢＣ",
                 {"https://pan.quark.cn/s/abcＡＢＣ"}},
        LinkCase{"fullwidth_digits_continue",
                 "https://pan.quark.cn/s/abc１２３",
                 {"https://pan.quark.cn/s/abc１２３"}},
        LinkCase{
            "numerals_continue", "https://pan.quark.cn/s/abc①²½Ⅻ〇", {"https://pan.quark.cn/s/abc①²½Ⅻ〇"}},
        LinkCase{
            "fullwidth_comma_ends", "https://pan.quark.cn/s/abc，下一个", {"https://pan.quark.cn/s/abc"}},
        LinkCase{"fullwidth_colon_ends", "https://pan.quark.cn/s/abc：x", {"https://pan.quark.cn/s/abc"}},
        LinkCase{"full_stop_ends", "https://pan.quark.cn/s/abc。", {"https://pan.quark.cn/s/abc"}},
        LinkCase{"ascii_full_stop_ends", "https://pan.quark.cn/s/abc.", {"https://pan.quark.cn/s/abc"}},
        LinkCase{"fullwidth_low_line_ends", "https://pan.quark.cn/s/abc＿d", {"https://pan.quark.cn/s/abc"}},
        LinkCase{"combining_mark_ends", "https://pan.quark.cn/s/abc\u0301d", {"https://pan.quark.cn/s/abc"}},
        LinkCase{"emoji_ends", "https://pan.quark.cn/s/abc😀", {"https://pan.quark.cn/s/abc"}},
        LinkCase{
            "zero_width_space_ends", "https://pan.quark.cn/s/abc\u200Bd", {"https://pan.quark.cn/s/abc"}},
        LinkCase{"invalid_byte_ends",
                 "https://pan.quark.cn/s/abc\x80"
                 "def",
                 {"https://pan.quark.cn/s/abc"}},
        LinkCase{"cut_sequence_ends", "https://pan.quark.cn/s/abc\xE4\xB8", {"https://pan.quark.cn/s/abc"}},
        LinkCase{"surrogate_ends", "https://pan.quark.cn/s/abc\xED\xA0\x80", {"https://pan.quark.cn/s/abc"}},
        LinkCase{
            "overlong_letter_ends", "https://pan.quark.cn/s/abc\xC1\xA1", {"https://pan.quark.cn/s/abc"}},
        LinkCase{"quote_ends", "https://pan.quark.cn/s/abc\\\"", {"https://pan.quark.cn/s/abc"}},
        LinkCase{"several_in_order",
                 "名称：A\n夸克：https://pan.quark.cn/s/q1\n百度：https://pan.baidu.com/s/1b?pwd=abcd\n"
                 "阿里：https://www.alipan.com/s/a1 天翼：https://cloud.189.cn/t/t1（访问码：x9）",
                 {"https://pan.quark.cn/s/q1", "https://pan.baidu.com/s/1b?pwd=abcd",
                  "https://www.alipan.com/s/a1", "https://cloud.189.cn/t/t1（访问码：x9）"}},
        LinkCase{"repeats_kept",
                 "https://pan.quark.cn/s/q https://pan.quark.cn/s/q",
                 {"https://pan.quark.cn/s/q", "https://pan.quark.cn/s/q"}},
        LinkCase{"other_urls_ignored",
                 "https://t.me/channel https://example.com/s/x https://pan.quark.cn/s/q",
                 {"https://pan.quark.cn/s/q"}},
        LinkCase{"url_inside_query",
                 "https://example.com/?u=https://pan.quark.cn/s/q",
                 {"https://pan.quark.cn/s/q"}}),
    case_name);

// Two links with nothing between them.
INSTANTIATE_TEST_SUITE_P(
    Glued, FindLinksTest,
    ::testing::Values(LinkCase{"after_run",
                               "https://pan.quark.cn/s/abchttps://pan.quark.cn/s/def",
                               {"https://pan.quark.cn/s/abchttps"}},
                      LinkCase{"after_run_http",
                               "https://pan.quark.cn/s/abchttp://pan.quark.cn/s/def",
                               {"https://pan.quark.cn/s/abchttp"}},
                      LinkCase{"after_hyphen_run",
                               "https://pan.baidu.com/s/abc-https://pan.quark.cn/s/def",
                               {"https://pan.baidu.com/s/abc-https"}},
                      LinkCase{"after_password_value",
                               "https://115.com/s/a?password=xhttps://pan.quark.cn/s/def",
                               {"https://115.com/s/a?password=xhttps"}},
                      LinkCase{"after_public_flag",
                               "https://pan.quark.cn/s/abc?public=1https://pan.quark.cn/s/def",
                               {"https://pan.quark.cn/s/abc?public=1", "https://pan.quark.cn/s/def"}},
                      LinkCase{"after_access_code",
                               "https://cloud.189.cn/t/a（访问码：x1）https://pan.quark.cn/s/def",
                               {"https://cloud.189.cn/t/a（访问码：x1）", "https://pan.quark.cn/s/def"}},
                      LinkCase{"after_pwd",
                               "https://pan.baidu.com/s/1a?pwd=ab12https://pan.quark.cn/s/def",
                               {"https://pan.baidu.com/s/1a?pwd=ab12", "https://pan.quark.cn/s/def"}},
                      LinkCase{"after_password_hash",
                               "https://115.com/s/a?password=x#https://pan.quark.cn/s/def",
                               {"https://115.com/s/a?password=x#", "https://pan.quark.cn/s/def"}},
                      LinkCase{"after_139",
                               "https://caiyun.139.com/m/i?abchttps://pan.quark.cn/s/def",
                               {"https://caiyun.139.com/m/i?abchttps"}},
                      LinkCase{"after_123pan_tail",
                               "https://www.123pan.com/s/a?提取码:1https://pan.quark.cn/s/def",
                               {"https://www.123pan.com/s/a?提取码:1https://pan.quark.cn/s/def"}},
                      LinkCase{"after_failed_candidate",
                               "https://115.com/s/ahttps://pan.quark.cn/s/def",
                               {"https://pan.quark.cn/s/def"}},
                      LinkCase{"after_separator_only",
                               "https://https://pan.quark.cn/s/def",
                               {"https://pan.quark.cn/s/def"}}),
    case_name);

// Fixes the table's content and order, row by row: its hosts, path, tail kind and run kind.
TEST(Pattern, TableHasTheSixRowsOfThePart) {
    ASSERT_EQ(pattern.size(), 6u);
    // Compared as vectors, so host order and count matter, not only membership.
    const std::vector<std::vector<std::string_view>> hosts{
        {"www.alipan.com", "www.aliyundrive.com", "pan.quark.cn", "drive.uc.cn"},
        {"115.com", "115cdn.com", "anxia.com"},
        {"caiyun.139.com"},
        {"cloud.189.cn"},
        {"pan.baidu.com"},
        {"www.123pan.com", "www.123pan.cn", "www.123684.com", "www.123865.com", "www.123912.com",
         "www.123592.com"}};
    // The 139 row's path ends in "?", so its code follows the question mark directly.
    const std::vector<std::string_view> paths{"/s/", "/s/", "/m/i?", "/t/", "/s/", "/s/"};
    // Only the 139 row has no tail. The public flag, access code, pwd and extraction code are
    // optional, while the password is required, as the row cases show.
    const std::vector<TailKind> tails{TailKind::public_flag, TailKind::password, TailKind::none,
                                      TailKind::access_code, TailKind::pwd,      TailKind::extraction_code};
    // Only the Baidu and 123pan rows let the code contain '-'; elsewhere a hyphen ends the code,
    // and a code starting with one fails.
    const std::vector<RunKind> runs{RunKind::word, RunKind::word,           RunKind::word,
                                    RunKind::word, RunKind::word_or_hyphen, RunKind::word_or_hyphen};
    for (std::size_t row = 0; row < 6; ++row) {
        // Copies the hosts into a vector so that any container of string_view compares.
        EXPECT_EQ(std::vector<std::string_view>(pattern[row].hosts.begin(), pattern[row].hosts.end()),
                  hosts[row]);
        EXPECT_EQ(pattern[row].path, paths[row]);
        EXPECT_EQ(pattern[row].tail, tails[row]);
        EXPECT_EQ(pattern[row].run, runs[row]);
    }
}

TEST(Pattern, EveryHostOfEveryRowIsRecognisedInBothSchemesAndCases) {
    // Builds one link for every host of every row, with each of four scheme spellings.
    for (const LinkKind& kind : pattern) {
        for (std::string_view host : kind.hosts) {
            // The 115 row matches only with a non-empty password, so its links get one; the other
            // rows need no tail.
            const std::string tail = kind.tail == TailKind::password ? "?password=p4" : "";
            for (std::string scheme : {"http://", "https://", "HTTP://", "HtTpS://"}) {
                std::string link = scheme + std::string(host) + std::string(kind.path) + "Code9" + tail;
                // With text on both sides, the link is found exactly and nothing of its neighbours
                // is taken.
                EXPECT_EQ(scan("x " + link + " y"), Links{link}) << link;
                // Upper-cases every ASCII letter; scheme, host, path and "?PASSWORD=" still match,
                // since ASCII letters are compared without regard to case.
                for (char& ch : link)
                    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
                EXPECT_EQ(scan(link), Links{link}) << link;
            }
        }
    }
}

TEST(Pattern, MatchLinkAtGivesTheEndOfTheLinkOrZero) {
    // The link starts at byte 3 and is 35 bytes long.
    const std::string text = "xx https://pan.quark.cn/s/abc?public=1 yy";
    // Returns the end offset of the link starting exactly there: 3 + 35 = 38.
    EXPECT_EQ(match_link_at(text, 3), 3 + std::string_view("https://pan.quark.cn/s/abc?public=1").size());
    // Position 4 is inside the link, where no scheme starts. Zero means no link, which is
    // unambiguous because a link is never empty.
    EXPECT_EQ(match_link_at(text, 4), 0u);
    EXPECT_EQ(match_link_at(text, 0), 0u);
    // Positions at or past the end give zero rather than reading outside the text.
    EXPECT_EQ(match_link_at(text, text.size()), 0u);
    EXPECT_EQ(match_link_at(text, text.size() + 5), 0u);
}

TEST(Pattern, AppendingOverloadKeepsWhatWasThere) {
    // Appends to the given vector without clearing it; out[1] holds the first link.
    std::vector<std::string_view> out{"before"};
    // The second link ends at the end of the text.
    find_links("https://pan.quark.cn/s/a https://pan.quark.cn/s/b", out);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0], "before");
    EXPECT_EQ(out[2], "https://pan.quark.cn/s/b");
}

// ---------------------------------------------------------------------------
// The slow reference: the rules of the Part applied position by position,
// over the decoded characters, written independently of the scanner.

struct Char {
    // The decoded code point, or whatever decode_utf8 yields for a bad sequence.
    char32_t c;
    // Byte offset where the character's encoding starts in the text.
    std::size_t offset;
};

struct RefRow {
    std::vector<std::u32string> hosts;
    std::u32string path;
    // Whether '-' joins the code run, as the run kinds of the table decide.
    bool hyphen;
    int tail; // 0 none, 1 public, 2 password, 3 access code, 4 pwd, 5 extraction code
};

// Built once, on the first call.
const std::vector<RefRow>& reference_rows() {
    // The same six rows as the table, spelled out again as UTF-32 strings.
    static const std::vector<RefRow> rows{
        {{U"www.alipan.com", U"www.aliyundrive.com", U"pan.quark.cn", U"drive.uc.cn"}, U"/s/", false, 1},
        {{U"115.com", U"115cdn.com", U"anxia.com"}, U"/s/", false, 2},
        {{U"caiyun.139.com"}, U"/m/i?", false, 0},
        {{U"cloud.189.cn"}, U"/t/", false, 3},
        {{U"pan.baidu.com"}, U"/s/", true, 4},
        {{U"www.123pan.com", U"www.123pan.cn", U"www.123684.com", U"www.123865.com", U"www.123912.com",
          U"www.123592.com"},
         U"/s/",
         true,
         5},
    };
    return rows;
}

class Reference {
public:
    // Decodes once; each step yields one character, valid or not, together with its length in
    // bytes, so offsets stay tied to bytes.
    explicit Reference(std::string_view text) : size_(text.size()) {
        std::size_t i = 0;
        while (i < text.size()) {
            const Utf8Char ch = decode_utf8(text.data() + i, text.data() + text.size());
            chars_.push_back({ch.code_point, i});
            i += ch.length;
        }
    }

    // Tries every row at each character. On a match it records the byte range and resumes at its
    // end, so links never overlap and nothing inside one is retried; otherwise it moves on one
    // character.
    std::vector<std::pair<std::size_t, std::size_t>> links() const {
        std::vector<std::pair<std::size_t, std::size_t>> out;
        std::size_t i = 0;
        while (i < chars_.size()) {
            std::size_t end = 0;
            bool found = false;
            for (const RefRow& row : reference_rows()) {
                if (match_row(row, i, end)) {
                    found = true;
                    break;
                }
            }
            if (found) {
                out.emplace_back(offset(i), offset(end));
                i = end;
            } else {
                ++i;
            }
        }
        return out;
    }

private:
    // An index past the last character maps to the byte length, so a link running to the end of
    // the text ends at size().
    std::size_t offset(std::size_t i) const { return i < chars_.size() ? chars_[i].offset : size_; }
    // Past the end reads as invalid_character; literal and run check has() first.
    char32_t at(std::size_t i) const { return i < chars_.size() ? chars_[i].c : invalid_character; }
    bool has(std::size_t i) const { return i < chars_.size(); }

    static bool same_letter(char32_t got, char32_t want) {
        // Only ASCII letters in the wanted string also match their capitals. Look-alikes such as
        // the Kelvin sign or long s never match, and the wanted literals are all lower case.
        if (want >= U'a' && want <= U'z') return got == want || got == want - U'a' + U'A';
        return got == want;
    }
    // `literal` at i, ASCII letters without regard to case; advances i.
    bool literal(std::size_t& i, std::u32string_view lit) const {
        // Works on a copy, so i moves only when the whole literal matches.
        std::size_t j = i;
        for (char32_t want : lit) {
            if (!has(j) || !same_letter(at(j), want)) return false;
            ++j;
        }
        i = j;
        return true;
    }
    // True only for an existing character that is_word_character accepts.
    bool word(std::size_t i) const { return has(i) && is_word_character(at(i)); }
    // Returns the first index outside the run. Hyphen rows add only ASCII '-', so an en dash or a
    // full-width hyphen ends the code.
    std::size_t run(std::size_t i, bool hyphen) const {
        while (has(i) && (is_word_character(at(i)) || (hyphen && at(i) == U'-')))
            ++i;
        return i;
    }

    bool match_row(const RefRow& row, std::size_t start, std::size_t& end) const {
        // Either scheme, in any ASCII case.
        for (std::u32string_view scheme : {U"https://", U"http://"}) {
            std::size_t i = start;
            if (!literal(i, scheme)) continue;
            for (const std::u32string& host : row.hosts) {
                std::size_t j = i;
                // The host must be followed at once by the path, so no port, user part or extra
                // label fits.
                if (!literal(j, host) || !literal(j, row.path)) continue;
                const std::size_t code_end = run(j, row.hyphen);
                // An empty code fails this host.
                if (code_end == j) continue;
                // Only the password tail can fail; then the next host is tried, and the row fails
                // if none succeeds.
                if (tail(row.tail, code_end, end)) return true;
            }
        }
        return false;
    }

    // Extends end past the code by what the row's tail allows, and reports whether the link
    // stands.
    bool tail(int kind, std::size_t i, std::size_t& end) const {
        // By default the link ends where the code ends.
        end = i;
        switch (kind) {
        case 0: return true;
        case 1: {
            std::size_t j = i;
            // Takes exactly "?public=1": "?public=12" takes the 1 and stops, and "?public=0"
            // leaves the link at its code.
            if (literal(j, U"?public=1")) end = j;
            return true;
        }
        case 2: {
            std::size_t j = i;
            // Required: without "?password=" and a non-empty word run, the whole candidate fails.
            if (!literal(j, U"?password=")) return false;
            const std::size_t k = run(j, false);
            if (k == j) return false;
            // One '#' after the password is taken; a second is not.
            end = has(k) && at(k) == U'#' ? k + 1 : k;
            return true;
        }
        case 3: {
            std::size_t j = i;
            // Full-width parentheses and colon only. The tail is taken only with a non-empty code
            // and the closing "）"; otherwise the link ends at the code.
            if (!literal(j, U"（访问码：")) return true;
            const std::size_t k = run(j, false);
            std::size_t m = k;
            if (k > j && literal(m, U"）")) end = m;
            return true;
        }
        case 4: {
            // After '?' or '&' come "pwd=" and exactly four word characters: "ab123" gives "ab12",
            // while "ab1" or a hyphen leaves the link at its code.
            if (!has(i) || (at(i) != U'?' && at(i) != U'&')) return true;
            std::size_t j = i + 1;
            if (!literal(j, U"pwd=")) return true;
            for (int n = 0; n < 4; ++n)
                if (!word(j + n)) return true;
            end = j + 4;
            return true;
        }
        case 5: {
            std::size_t j = i;
            // ASCII colon only. Then everything up to '#' or whitespace is taken, punctuation and
            // bad bytes included, and the value may be empty.
            if (!literal(j, U"?提取码:")) return true;
            while (has(j) && at(j) != U'#' && !is_whitespace(at(j)))
                ++j;
            end = j;
            return true;
        }
        }
        // No row uses any other kind.
        return false;
    }

    // One entry per decoded character, in text order.
    std::vector<Char> chars_;
    // Byte length of the text, the end offset for a link that reaches the end.
    std::size_t size_;
};

std::vector<std::pair<std::size_t, std::size_t>> fast_links(std::string_view text) {
    std::vector<std::pair<std::size_t, std::size_t>> out;
    // Turns each view into a byte range of the text, the form Reference gives.
    for (std::string_view link : find_links(text))
        out.emplace_back(link.data() - text.data(), link.data() + link.size() - text.data());
    return out;
}

// In the first case, 24 bytes of scheme, host and path, 4 of code, 5 of "?pwd=" and 4 of password
// make 37, dropping the fifth password character.
TEST(Reference, AgreesWithTheTableCases) {
    // The reference itself is checked against a few hand-made answers.
    EXPECT_EQ(Reference("https://pan.baidu.com/s/1abc?pwd=ab123").links(),
              (std::vector<std::pair<std::size_t, std::size_t>>{{0, 37}}));
    // The code run "abchttps" stops at ':', which is not a word character, so the link covers
    // bytes 1 to 32; the rest starts with "://", where no link begins.
    EXPECT_EQ(Reference("xhttps://pan.quark.cn/s/abchttps://pan.quark.cn/s/def").links(),
              (std::vector<std::pair<std::size_t, std::size_t>>{{1, 32}}));
}

const std::vector<std::string>& fragments() {
    // Link pieces whole and broken: schemes and their parts, hosts in several cases and look-alike
    // spellings, right and wrong paths, and tails with correct and wrong punctuation. It also
    // holds run characters of several Unicode classes, whitespace and punctuation that end runs,
    // and malformed UTF-8 sequences.
    static const std::vector<std::string> f{
        // schemes and their pieces
        "http",
        "https",
        "HTTP",
        "hTTpS",
        "://",
        ":/",
        "//",
        "h",
        "s",
        "S",
        "p",
        "t",
        ":",
        // hosts, whole and broken
        "www.alipan.com",
        "www.aliyundrive.com",
        "pan.quark.cn",
        "drive.uc.cn",
        "115.com",
        "115cdn.com",
        "anxia.com",
        "caiyun.139.com",
        "cloud.189.cn",
        "pan.baidu.com",
        "www.123pan.com",
        "www.123pan.cn",
        "www.123684.com",
        "www.123865.com",
        "www.123912.com",
        "www.123592.com",
        "WWW.ALIPAN.COM",
        "PAN.QUARK.CN",
        "Pan.Baidu.Com",
        "www.",
        "www",
        "pan.",
        "alipan.com",
        "123pan.com",
        "quar\u212A",
        ".cn",
        ":443",
        "user@",
        // paths
        "/s/",
        "/S/",
        "/m/i?",
        "/M/I?",
        "/t/",
        "/T/",
        "/s",
        "/",
        // tails and their pieces
        "?public=1",
        "?PUBLIC=1",
        "?public=",
        "?password=",
        "?PassWord=",
        "#",
        "##",
        "（访问码：",
        "（访问码:",
        "(访问码：",
        "访问码",
        "）",
        ")",
        "?pwd=",
        "&pwd=",
        "?PWD=",
        "pwd=",
        "?提取码:",
        "?提取码：",
        "提取码",
        "?",
        "&",
        // run material
        "abc",
        "Z9",
        "1",
        "12",
        "1234",
        "_",
        "-",
        "--",
        "\u2013",
        "中文",
        "片名",
        "ＡＢ",
        "１２",
        "①",
        "²",
        "½",
        "かな",
        "한글",
        "\u0301",
        "＿",
        // run ends and whitespace
        " ",
        "\n",
        "\t",
        "\u3000",
        "\u00A0",
        "\u0085",
        "\u2028",
        "\u200B",
        "\uFEFF",
        "，",
        "：",
        "。",
        ".",
        "\"",
        "\\",
        "@",
        "$",
        "😀",
        // invalid UTF-8
        "\x80",
        "\xFF",
        "\xC3",
        "\xE4\xB8",
        "\xF0\x9F\x98",
        "\xED\xA0\x80",
        "\xC0\xAF",
    };
    return f;
}

// Builds mostly link-shaped text so that the rules' corners are hit often.
std::string generate(std::mt19937& rng) {
    const auto& f = fragments();
    // Mixed-case spellings check that both scanners ignore ASCII case alike.
    static const std::vector<std::string> schemes{"https://", "http://", "HTTPS://", "Http://"};
    // Link starts without their scheme, covering every row and including a fully upper-case one;
    // the 115 ones match only when "?password=" and a code follow.
    static const std::vector<std::string> host_paths{
        "www.alipan.com/s/", "pan.quark.cn/s/",   "drive.uc.cn/s/",      "www.aliyundrive.com/s/",
        "115.com/s/",        "anxia.com/s/",      "caiyun.139.com/m/i?", "cloud.189.cn/t/",
        "pan.baidu.com/s/",  "www.123pan.com/s/", "www.123912.com/s/",   "PAN.QUARK.CN/S/"};
    // Between 1 and 24 pieces per text.
    std::uniform_int_distribution<std::size_t> pieces(1, 24);
    std::uniform_int_distribution<int> what(0, 9);
    std::string out;
    const std::size_t n = pieces(rng);
    for (std::size_t i = 0; i < n; ++i) {
        // Two times in ten a link start, otherwise one fragment, so a start is often followed by a
        // code, a tail piece or a run end.
        switch (what(rng)) {
        case 0:
        case 1: // a link start
            out += schemes[rng() % schemes.size()];
            out += host_paths[rng() % host_paths.size()];
            break;
        default: out += f[rng() % f.size()]; break;
        }
    }
    return out;
}

TEST(Differential, FastScannerEqualsPositionByPositionReference) {
    // Fixed seed, so the input printed on failure can be rebuilt.
    std::mt19937 rng(20240611);
    std::size_t total_links = 0;
    // 300000 texts, or 30000 under AddressSanitizer.
    for (int iteration = 0; iteration < 300000 / scale; ++iteration) {
        const std::string text = generate(rng);
        // Both give byte ranges, compared as vectors, so positions and count must agree.
        const auto expected = Reference(text).links();
        const auto got = fast_links(text);
        total_links += expected.size();
        ASSERT_EQ(got, expected) << "input: " << ::testing::PrintToString(text);
    }
    // The generator is only useful if it makes plenty of links.
    EXPECT_GT(total_links, 100000u / scale);
}

// Short texts built from single bytes rather than fragments, so odd byte mixes around a link start
// are covered.
TEST(Differential, RandomBytesFromASmallAlphabet) {
    std::mt19937 rng(7);
    // ASCII link characters and a few non-ASCII bytes, picked one byte at a time, so multi-byte
    // sequences come out whole, cut or malformed.
    const std::string alphabet = "htps:/HTPS.wancomquark1-_?#=&\x80\xE4\xB8\xAD \n";
    for (int iteration = 0; iteration < 100000 / scale; ++iteration) {
        std::string text;
        // 0 to 39 bytes.
        const std::size_t n = rng() % 40;
        for (std::size_t i = 0; i < n; ++i)
            text += alphabet[rng() % alphabet.size()];
        // Inserts one scheme, host and path at a random byte, possibly inside a multi-byte
        // sequence, so every text has at least one candidate.
        text.insert(rng() % (text.size() + 1),
                    rng() % 2 ? "https://pan.quark.cn/s/" : "http://pan.baidu.com/s/");
        ASSERT_EQ(fast_links(text), Reference(text).links()) << ::testing::PrintToString(text);
    }
}

TEST(Differential, MatchLinkAtAgreesWithReferenceAtEveryPosition) {
    // match_link_at is the rule at one position; a position-by-position loop
    // over it must give the same links as the jumping scanner.
    std::mt19937 rng(99);
    for (int iteration = 0; iteration < 50000; ++iteration) {
        const std::string text = generate(rng);
        std::vector<std::pair<std::size_t, std::size_t>> slow;
        std::size_t i = 0;
        while (i < text.size()) {
            // A non-zero result is the end of a link starting at i; the loop jumps past it as the
            // scanner does.
            if (const std::size_t e = match_link_at(text, i)) {
                slow.emplace_back(i, e);
                i = e;
            } else {
                // Otherwise it steps by one decoded character, so match_link_at is tried only
                // where a character starts, as in Reference.
                i += decode_utf8(text.data() + i, text.data() + text.size()).length;
            }
        }
        // Both ways must give the same byte ranges.
        ASSERT_EQ(fast_links(text), slow) << ::testing::PrintToString(text);
    }
}

} // namespace
} // namespace chanrelay::search
