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
        QueryCase{"/电影?x=1", "/电影", {{"x", "1"}}}));

TEST(Target, RefusesMalformedTargets) {
    for (const char* target : {"/?keyword=%zz", "/?keyword=%", "no-slash", "http://host/", "/a b"})
        EXPECT_FALSE(parse_target(target)) << target;
}

} // namespace
} // namespace chanrelay::http
