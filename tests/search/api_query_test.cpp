// What read_api_query makes of a request's count, by GET and by a JSON body.
#include "search/api_query.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace chanrelay::search {
namespace {

// A GET carries count as the second parameter, which the case label below reads by index.
http::Request get_with_count(const std::string& count) {
    http::Request request;
    request.method = "GET";
    request.all_params = {{"kw", "Film"}, {"count", count}};
    return request;
}

// count is pasted into the JSON unquoted, so a case can pass a number, a quoted string or an
// array.
http::Request post_with_count(const std::string& count) {
    http::Request request;
    request.method = "POST";
    request.body = R"({"kw": "Film", "count": )" + count + "}";
    return request;
}

// Above 100 is 100 whatever its size; a JSON number that is whole is taken.
TEST(ApiQuery, CountIsAWholeNumberCappedAt100) {
    struct Case {
        http::Request request;
        std::int64_t count; // 0: refused, naming count
    };
    // GET takes only integer text, blanks trimmed; POST takes any JSON number with a whole value,
    // such as 2.5e1 as 25, and a numeric string. Zero, negatives, fractions and other types are
    // refused, and anything over 100, however large, becomes 100.
    const std::vector<Case> cases{
        {get_with_count("5"), 5},
        {get_with_count(" 100 "), 100},
        {get_with_count("101"), 100},
        {get_with_count("99999999999999999999"), 100},
        {get_with_count("0"), 0},
        {get_with_count("-99999999999999999999"), 0},
        {get_with_count("ten"), 0},
        {get_with_count("5.0"), 0},
        {post_with_count("5"), 5},
        {post_with_count("5.0"), 5},
        {post_with_count("1e2"), 100},
        {post_with_count("2.5e1"), 25},
        {post_with_count("99999999999999999999"), 100},
        {post_with_count("1e300"), 100},
        {post_with_count("\"7\""), 7},
        {post_with_count("5.5"), 0},
        {post_with_count("0.0"), 0},
        {post_with_count("-3"), 0},
        {post_with_count("-1e300"), 0},
        {post_with_count("[1]"), 0},
    };
    for (const auto& c : cases) {
        // Labels each case by method, body and the GET count.
        const std::string named = c.request.method + " " + c.request.body +
                                  (c.request.all_params.empty() ? "" : c.request.all_params[1].second);
        // A refusal must throw ApiQueryError whose message contains count; accepting the request
        // fails the case.
        if (c.count == 0) {
            try {
                read_api_query(c.request);
                ADD_FAILURE() << named << " was taken";
            } catch (const ApiQueryError& error) {
                EXPECT_NE(std::string(error.what()).find("count"), std::string::npos) << named;
            }
            continue;
        }
        EXPECT_EQ(read_api_query(c.request).count, c.count) << named;
    }
}

} // namespace
} // namespace chanrelay::search
