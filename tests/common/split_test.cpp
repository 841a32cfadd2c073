/*
 * Checks split_at: each separator ends a field, so n separators give n + 1 fields, empty ones
 * included, white space inside fields is kept, and the fields are views into the input rather than
 * copies.
 */
#include "common/split.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace chanrelay {
namespace {

TEST(SplitAt, KeepsEveryFieldEmptyOnesIncluded) {
    struct Case {
        std::string text;
        std::vector<std::string_view> fields;
    };
    const Case cases[] = {
        {"", {""}},
        {"a", {"a"}},
        {"a,b", {"a", "b"}},
        {",", {"", ""}},
        {",a,", {"", "a", ""}},
        {"a,,b", {"a", "", "b"}},
        {"a b, c ", {"a b", " c "}},
        {"a:b", {"a:b"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(split_at(c.text, ','), c.fields) << '"' << c.text << '"';
}

TEST(SplitAt, FieldsPointIntoTheText) {
    const std::string text = "socks5:host:1080";
    const auto fields = split_at(text, ':');
    ASSERT_EQ(fields.size(), 3u);
    EXPECT_EQ(fields[0].data(), text.data());
    // The second field starts after "socks5:", seven bytes in, and the last one ends exactly at
    // the end of the text.
    EXPECT_EQ(fields[1].data(), text.data() + 7);
    EXPECT_EQ(fields[2].data() + fields[2].size(), text.data() + text.size());
}

} // namespace
} // namespace chanrelay
