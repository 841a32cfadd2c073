/*
 * Tests two credential checks: same_secret compares a given string with the secret, and
 * carries_token decides whether a request presents the token in an Authorization header with the
 * Bearer scheme, in a "token" query parameter, or in both. Each test is a table of cases run in
 * one loop. A failing row is therefore reported with its own inputs instead of ending the test.
 * request_with fills a request's single-value params map and its ordered all_params list the same
 * way, as if a query carrying that one parameter had been parsed.
 */
#include "http/access_token.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace chanrelay::http {
namespace {

TEST(SameSecret, EqualOnlyWhenEveryByteAndTheLengthMatch) {
    struct Case {
        std::string given, secret;
        bool same;
    };
    // The lengths must match as well as the bytes, so a prefix or a longer string fails even when
    // every shared byte agrees. The NUL case is built with an explicit length of 6, because a
    // plain literal would stop at the NUL and give "s3c". The 0xff and 0xfe rows show that bytes
    // above 127 are compared as they are.
    const std::vector<Case> cases = {
        {"s3cret", "s3cret", true},
        {"", "", true},
        {"s3cre", "s3cret", false},   // a prefix
        {"s3crett", "s3cret", false}, // longer
        {"S3cret", "s3cret", false},  // case counts
        {"s3creT", "s3cret", false},  // the last byte
        {"", "s3cret", false},
        {"s3cret", "", false},
        {std::string("s3c\0et", 6), "s3cret", false},
        {"\xff\xfe", "\xff\xfe", true},
        {"\xff\xfe", "\xff\xff", false},
    };
    // The message names both inputs, so one failing row can be told apart from the others in the
    // loop.
    for (const auto& c : cases)
        EXPECT_EQ(same_secret(c.given, c.secret), c.same) << c.given << " / " << c.secret;
}

// A nullopt leaves the header or the parameter out entirely, which is not the same as an empty
// value. The token is written to both params and all_params, so the request matches one parsed
// from a query.
Request request_with(std::optional<std::string> authorization, std::optional<std::string> token_param) {
    Request request;
    if (authorization) request.headers.set("Authorization", *authorization);
    if (token_param) {
        request.params["token"] = *token_param;
        request.all_params.emplace_back("token", *token_param);
    }
    return request;
}

TEST(CarriesToken, BearerHeaderOrQueryParameter) {
    struct Case {
        std::optional<std::string> header, param;
        bool carried;
    };
    // As the rows show, the scheme word matches in any case but the token matches only exactly. A
    // doubled space or a missing space fails, while a trailing space passes. When both forms
    // appear, both must equal the secret. A non-Bearer header is ignored, so Basic with the right
    // parameter passes.
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt, false},
        {"Bearer s3cret", std::nullopt, true},
        {"bearer s3cret", std::nullopt, true}, // the scheme is case-insensitive
        {"BEARER s3cret", std::nullopt, true},
        {"Bearer S3CRET", std::nullopt, false}, // the token is not
        {"Bearer  s3cret", std::nullopt, false},
        {"Bearer s3cret ", std::nullopt, true}, // trailing white space is not part of a field value
        {"Bearer ", std::nullopt, false},
        {"s3cret", std::nullopt, false}, // no scheme
        {"Basic s3cret", std::nullopt, false},
        {"Bearers3cret", std::nullopt, false},
        {std::nullopt, "s3cret", true},
        {std::nullopt, "", false},
        {std::nullopt, "s3cre", false},
        {"Bearer s3cret", "s3cret", true}, // both forms, the same token
        {"Bearer wrong", "s3cret", false}, // both forms must hold, in either order
        {"Bearer s3cret", "wrong", false},
        {"Bearer s3cret", "", false},
        {"Bearer ", "s3cret", false}, // an empty Bearer token is a wrong one
        {"Bearer wrong", "wrong", false},
        {"Basic czNjcmV0", "s3cret", true}, // another scheme is not a token
    };
    for (const auto& c : cases)
        EXPECT_EQ(carries_token(request_with(c.header, c.param), "s3cret"), c.carried)
            << c.header.value_or("(no header)") << " / " << c.param.value_or("(no param)");
}

// The same name or header twice: every value counts, in any order.
TEST(CarriesToken, EveryRepeatedTokenMustHold) {
    // Each case lists every Authorization value and every token value, in the order they are
    // added.
    struct Case {
        std::vector<std::string> headers, params;
        bool carried;
    };
    const std::vector<Case> cases = {
        {{"Bearer s3cret", "Bearer s3cret"}, {}, true},
        {{"Bearer wrong", "Bearer s3cret"}, {}, false},
        {{"Bearer s3cret", "Bearer wrong"}, {}, false},
        {{"Basic x", "Bearer s3cret"}, {}, true},
        {{}, {"s3cret", "s3cret"}, true},
        {{}, {"wrong", "s3cret"}, false},
        {{}, {"s3cret", "wrong"}, false},
        {{}, {"s3cret", ""}, false},
        {{"Bearer s3cret"}, {"s3cret", "s3cret"}, true},
        {{"Bearer s3cret", "Bearer s3cret"}, {"s3cret", "s3crett"}, false},
    };
    for (const auto& c : cases) {
        Request request;
        for (const auto& header : c.headers)
            request.headers.insert("Authorization", header);
        for (const auto& param : c.params) {
            // try_emplace keeps only the first value in params, while all_params receives every
            // value in order. The {"s3cret", "wrong"} row can therefore fail only if carries_token
            // looks past params.
            request.params.try_emplace("token", param);
            request.all_params.emplace_back("token", param);
        }
        EXPECT_EQ(carries_token(request, "s3cret"), c.carried)
            << testing::PrintToString(c.headers) << " / " << testing::PrintToString(c.params);
    }
}

} // namespace
} // namespace chanrelay::http
