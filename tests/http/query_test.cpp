#include "http/query.hpp"

#include <gtest/gtest.h>

namespace chanrelay::http {
namespace {

struct QueryCase {
    const char* target;
    const char* path;
    std::map<std::string, std::string, std::less<>> params;
};

class TargetTest : public ::testing::TestWithParam<QueryCase> {};

TEST_P(TargetTest, DecodesPathAndParameters) {
    auto target = parse_target(GetParam().target);
    ASSERT_TRUE(target) << GetParam().target;
    EXPECT_EQ(target->path, GetParam().path);
    EXPECT_EQ(target->params, GetParam().params);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, TargetTest,
    ::testing::Values(
        QueryCase{"/", "/", {}}, QueryCase{"/?", "/", {}},
        QueryCase{"/video?id=5&channelUsername=demo", "/video", {{"id", "5"}, {"channelUsername", "demo"}}},
        // Percent-escapes and "+" as a space, in names and values.
        QueryCase{"/?keyword=%E7%94%B5%E5%BD%B1+a%2Bb", "/", {{"keyword", "电影 a+b"}}},
        QueryCase{"/?chann%65lUsername=a%2Cb", "/", {{"channelUsername", "a,b"}}},
        // The first of repeated values counts.
        QueryCase{"/?count=1&count=2", "/", {{"count", "1"}}},
        // Present without value, or empty, is the empty text.
        QueryCase{"/?pic&count=", "/", {{"pic", ""}, {"count", ""}}},
        QueryCase{"/?keyword=a=b", "/", {{"keyword", "a=b"}}},
        QueryCase{"/?keyword=%00x", "/", {{"keyword", std::string("\0x", 2)}}},
        QueryCase{"/?keyword=%0D%0AX", "/", {{"keyword", "\r\nX"}}},
        // Bytes that are not UTF-8 read as U+FFFD, one for each
        // maximal ill-formed sequence, in names and values.
        QueryCase{"/?keyword=%FF", "/", {{"keyword", "\uFFFD"}}},
        QueryCase{"/?keyword=%C3%28", "/", {{"keyword", "\uFFFD("}}},
        QueryCase{"/?keyword=%E7%94%E5%BD%B1", "/", {{"keyword", "\uFFFD影"}}},
        QueryCase{"/?keyword=%F0%9F%98x%ED%A0%80", "/", {{"keyword", "\uFFFDx\uFFFD\uFFFD\uFFFD"}}},
        QueryCase{"/?%FF=1", "/", {{"\uFFFD", "1"}}},
        // Raw bytes from 0x80 up are taken as sent.
        QueryCase{
            "/?keyword=电影&channelUsername=demo", "/", {{"keyword", "电影"}, {"channelUsername", "demo"}}},
        QueryCase{"/?keyword=\xE7\x94", "/", {{"keyword", "\uFFFD"}}},
        QueryCase{"/电影?x=1", "/电影", {{"x", "1"}}},
        // The absolute form: the path and query after the scheme and host.
        QueryCase{"http://127.0.0.1:9999/health", "/health", {}}, QueryCase{"http://host/", "/", {}},
        QueryCase{"HTTP://Host", "/", {}},
        QueryCase{"https://[::1]:9999?keyword=[4K]", "/", {{"keyword", "[4K]"}}},
        QueryCase{"http://h.example/video?id=5&channelUsername=%E7%94%B5",
                  "/video",
                  {{"id", "5"}, {"channelUsername", "电"}}}));

// What a browser's address bar or curl sends unencoded: each printable
// character outside the URI grammar, and a "%" that starts no escape, reads
// as itself, in a value, in a name and in the path.
TEST(Target, TakesWhatBrowsersSendUnencoded) {
    for (char c : std::string_view("\"<>[\\]^`{|}%")) {
        const std::string text = std::string("A") + c + "B";
        auto target = parse_target("/p" + std::string(1, c) + "?keyword=" + text + "&" + text + "=1");
        ASSERT_TRUE(target) << c;
        EXPECT_EQ(target->path, "/p" + std::string(1, c));
        EXPECT_EQ(target->all_params.size(), 2u);
        EXPECT_EQ(target->params.at("keyword"), text) << c;
        EXPECT_EQ(target->params.at(text), "1") << c;
    }
}

TEST(Target, KeepsAPercentSignThatStartsNoEscape) {
    const std::pair<const char*, const char*> cases[] = {
        {"100%", "100%"}, {"%", "%"},     {"%zz", "%zz"}, {"A%G0B", "A%G0B"},     {"%4", "%4"},
        {"%4g", "%4g"},   {"%%41", "%A"}, {"%41%", "A%"}, {"[4K]%20x", "[4K] x"}, {"%E7%94%B5%", "电%"},
        {"%2525", "%25"},
    };
    for (const auto& [raw, decoded] : cases) {
        auto target = parse_target(std::string("/?keyword=") + raw);
        ASSERT_TRUE(target) << raw;
        EXPECT_EQ(target->params.at("keyword"), decoded) << raw;
    }
}

TEST(Target, KeepsTheOrderAndRepeatsOfParameters) {
    auto target = parse_target("/?b=1&a=2&b=3&c");
    ASSERT_TRUE(target);
    const std::vector<std::pair<std::string, std::string>> query{
        {"b", "1"}, {"a", "2"}, {"b", "3"}, {"c", ""}};
    EXPECT_EQ(target->all_params, query);
    EXPECT_EQ(target->params.at("b"), "1");
}

TEST(Target, RefusesMalformedTargets) {
    for (const char* target : {"no-slash", "*", "host:9999", "/a b", "/?keyword=a b", "/?keyword=a#b", "/#x",
                               // absolute forms: another scheme, no host, user information, a fragment
                               "ftp://host/", "http:/x", "http:///x", "http://user@host/", "http://ho st/",
                               "http://host#x/", "http://host/a#b"})
        EXPECT_FALSE(parse_target(target)) << target;
    // Control characters, wherever they stand.
    for (int c = 0; c < 0x20; ++c) {
        EXPECT_FALSE(parse_target(std::string("/?keyword=a") + static_cast<char>(c))) << c;
        EXPECT_FALSE(parse_target(std::string("/a") + static_cast<char>(c) + "?x=1")) << c;
    }
    EXPECT_FALSE(parse_target("/?keyword=a\x7F"));
}

// An escape decodes to anything; a control character so brought in is found
// in a name as in a value, and a tab is not one.
TEST(Target, FindsControlCharactersTheEscapesBroughtIn) {
    const std::pair<const char*, bool> cases[] = {
        {"/?keyword=a%00b", true},   {"/?keyword=a%0Ab", true},   {"/?keyword=%1B%5B31m", true},
        {"/?keyword=a%7F", true},    {"/?keyword=a%C2%85", true}, {"/?a%0D=1", true},
        {"/?x=1&keyword=%0D", true}, {"/?keyword=a%09b", false},  {"/?keyword=a+b%20%E7%94%B5", false},
        {"/a%00?x=1", false}, // the path names no route then
    };
    for (const auto& [raw, control] : cases) {
        auto target = parse_target(raw);
        ASSERT_TRUE(target) << raw;
        EXPECT_EQ(holds_control_character(*target), control) << raw;
    }
}

TEST(Target, ThePathOfATargetWhoseQueryDoesNotRead) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"/api/search?kw=a#b", "/api/search"},
        {"/api/%73earch?kw=a b", "/api/search"},
        {"/api/search?kw=aaaa", "/api/search"}, // cut short
        {"http://h:1/health?x=\x01", "/health"},
        {"/", "/"},
        {"/a b?x", std::nullopt},
        {"no-slash?x", std::nullopt},
    };
    for (const auto& [raw, path] : cases)
        EXPECT_EQ(target_path(raw), path) << raw;
}

} // namespace
} // namespace chanrelay::http
