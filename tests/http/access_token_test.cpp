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
    for (const auto& c : cases)
        EXPECT_EQ(same_secret(c.given, c.secret), c.same) << c.given << " / " << c.secret;
}

Request request_with(std::optional<std::string> authorization, std::optional<std::string> token_param) {
    Request request;
    if (authorization) request.headers.set("Authorization", *authorization);
    if (token_param) request.params["token"] = *token_param;
    return request;
}

TEST(CarriesToken, BearerHeaderOrQueryParameter) {
    struct Case {
        std::optional<std::string> header, param;
        bool carried;
    };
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
        {"Bearer wrong", "s3cret", true}, // either form will do
        {"Bearer s3cret", "wrong", true},
        {"Bearer wrong", "wrong", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(carries_token(request_with(c.header, c.param), "s3cret"), c.carried)
            << c.header.value_or("(no header)") << " / " << c.param.value_or("(no param)");
}

} // namespace
} // namespace chanrelay::http
