#include "http/media_link.hpp"

#include "http/query.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace chanrelay::http {
namespace {

constexpr UnixSeconds now = 1'699'990'000;
constexpr UnixSeconds expires = 1'700'000'000;

// The request the server would hand a route for `target`.
Request request_for(const std::string& target) {
    auto parsed = parse_target(target);
    EXPECT_TRUE(parsed) << target;
    Request request;
    request.path = parsed->path;
    request.params = parsed->params;
    request.all_params = parsed->all_params;
    return request;
}

// Known answers worked out apart from this code (Python's hmac module), from
// the documented derivation: a change of the canonical text breaks every link
// already handed out.
TEST(MediaLink, SignsTheDocumentedCanonicalText) {
    const MediaLinkKey key("s3cret");
    EXPECT_EQ(sign_media_link(key, "/video", {{"id", "42"}, {"channelUsername", "chanA"}}, expires),
              "/video?id=42&channelUsername=chanA&exp=1700000000"
              "&sig=d42921638bd9a82d9dd9f0fa7771f976e14482adbd9956e2f05e983b6910a3c1");
    // Names and values are percent-encoded, delimiters within them too.
    EXPECT_EQ(sign_media_link(key, "/down", {{"id", "7"}, {"channelUsername", "电&x=y"}}, expires),
              "/down?id=7&channelUsername=%E7%94%B5%26x%3Dy&exp=1700000000"
              "&sig=3d61c8e4e88011d8b04be62761bb44dc498c4b39a1bad49fa2f69266cbf262b0");
}

TEST(MediaLink, OnlyTheUnalteredUnexpiredLinkHolds) {
    const MediaLinkKey key("s3cret");
    const std::string link =
        sign_media_link(key, "/video", {{"id", "42"}, {"channelUsername", "chanA"}}, expires);
    const std::string sig = link.substr(link.find("&sig=") + 5);
    struct Case {
        std::string target;
        UnixSeconds at;
        bool valid;
    };
    const std::vector<Case> cases = {
        {link, now, true},
        {link, expires, true}, // up to the second it names
        {link, expires + 1, false},
        // The same parameters written another way decode to the same text.
        {"/video?id=4%32&channelUsername=cha%6EA&exp=1700000000&sig=" + sig, now, true},
        {"/video?id=42&channelUsername=chanA&sig=" + sig + "&exp=1700000000", now, true},
        // Any change to the path, a parameter or exp.
        {"/down?id=42&channelUsername=chanA&exp=1700000000&sig=" + sig, now, false},
        {"/video?id=43&channelUsername=chanA&exp=1700000000&sig=" + sig, now, false},
        {"/video?id=42&channelUsername=chanB&exp=1700000000&sig=" + sig, now, false},
        {"/video?channelUsername=chanA&id=42&exp=1700000000&sig=" + sig, now, false},
        {"/video?id=42&channelUsername=chanA&exp=1800000000&sig=" + sig, now, false},
        {"/video?id=42&channelUsername=chanA&exp=01700000000&sig=" + sig, now, false},
        {"/video?id=42&channelUsername=chanA&exp=1700000000&sig=" + sig + "&x=1", now, false},
        // A token beside the signature is a credential of its own, checked apart.
        {"/video?id=42&channelUsername=chanA&exp=1700000000&sig=" + sig + "&token=t", now, true},
        {"/video?token=t&id=42&channelUsername=chanA&exp=1700000000&sig=" + sig, now, true},
        {"/video?id=42&id=43&channelUsername=chanA&exp=1700000000&sig=" + sig, now, false},
        {"/video?id=42&channelUsername=chanA&exp=1700000000", now, false},
        {"/video?id=42&channelUsername=chanA&sig=" + sig, now, false},
        {"/video?id=42&channelUsername=chanA&exp=1700000000&sig=" + sig + "&sig=" + sig, now, false},
        {"/video?id=42&channelUsername=chanA&exp=1700000000&exp=1700000000&sig=" + sig, now, false},
        {"/video?id=42&channelUsername=chanA&exp=-1&sig=" + sig, now, false},
        {"/video?id=42&channelUsername=chanA&exp=1700000000&sig=" + sig.substr(0, 63), now, false},
        {"/video?id=42&channelUsername=chanA&exp=1700000000&sig=" + sig + "0", now, false},
        {"/video?id=42&channelUsername=chanA&exp=1700000000&sig=", now, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(has_valid_signature(request_for(c.target), key, c.at), c.valid)
            << c.target << " at " << c.at;
    // Another token, another key: the link holds under none but its own.
    EXPECT_FALSE(has_valid_signature(request_for(link), MediaLinkKey("s3cret2"), now));
    EXPECT_FALSE(has_valid_signature(request_for(link), MediaLinkKey(""), now));
}

TEST(MediaLink, TellsWhetherARequestCarriesASignature) {
    EXPECT_FALSE(carries_signature(request_for("/video?id=1&token=x")));
    EXPECT_TRUE(carries_signature(request_for("/video?id=1&sig=")));
    EXPECT_TRUE(carries_signature(request_for("/video?id=1&exp=5")));
}

} // namespace
} // namespace chanrelay::http
