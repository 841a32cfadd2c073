/*
 * Checks encode_session and decode_session. A session string is the version character '1' followed
 * by one line of URL-safe base64, and the encoded bytes are compressed. rejection_of turns a
 * std::invalid_argument from decoding into its message and gives "" when the string is accepted.
 * Any other exception escapes and fails the test. Each rejection case checks the message's fixed
 * prefix and that no eight characters of the input show in it.
 */
#include "telegram/tdlib/session_string.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace chanrelay::telegram::tdlib {
namespace {

// Some bytes as a TDLib binlog might hold them, repetitive enough to compress.
const std::string binlog = std::string(200, 'k') + "\x01\x02\x00\xff" + std::string(50, 'z');

// Only std::invalid_argument is caught. The empty result means the string was accepted, which the
// rejection test treats as a failure.
std::string rejection_of(const std::string& session_string) {
    try {
        decode_session(session_string);
    } catch (const std::invalid_argument& error) { return error.what(); }
    return "";
}

TEST(SessionString, RoundTripsABinlog) {
    std::string session = encode_session(binlog);
    EXPECT_EQ(session.front(), '1');
    EXPECT_EQ(
        session.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", 1),
        std::string::npos)
        << "one line of URL-safe base64 after the version";
    EXPECT_EQ(decode_session(session), binlog);
}

TEST(SessionString, IsZlibCompressedBinlog) {
    std::string session = encode_session(binlog);
    EXPECT_LT(session.size(), binlog.size()) << "the repeated bytes compress";
}

TEST(SessionString, AcceptsBase64Padding) {
    std::string session = encode_session(binlog);
    // Adds '=' until the part after the version character has a length divisible by 4.
    while ((session.size() - 1) % 4 != 0)
        session += '=';
    EXPECT_EQ(decode_session(session), binlog);
}

struct Rejected {
    const char* name;
    std::string session_string;
};

class SessionStringRejection : public ::testing::TestWithParam<Rejected> {};

TEST_P(SessionStringRejection, SaysTheStringIsNotValidWithoutQuotingIt) {
    std::string message = rejection_of(GetParam().session_string);
    ASSERT_NE(message, "") << "accepted";
    EXPECT_EQ(message.rfind("the session string is not valid: ", 0), 0u) << message;
    // substr(1, 8) skips the version character. Strings of 8 characters or fewer are too short for
    // this check to mean anything, so they skip it.
    if (GetParam().session_string.size() > 8) {
        EXPECT_EQ(message.find(GetParam().session_string.substr(1, 8)), std::string::npos)
            << "the secret must not show in the message";
    }
}

// The session string with one base64 character in its middle replaced.
std::string damaged(std::string session) {
    // The middle character becomes 'A', or 'B' if it already was 'A', so the string always
    // changes.
    char& c = session[session.size() / 2];
    c = c == 'A' ? 'B' : 'A';
    return session;
}

// "ImpossibleLength" leaves 5 base64 characters, and 5 mod 4 = 1 can't decode. "NoSession" shows
// that the encoding of an empty binlog is refused on decode. "ExtraDataAfterTheCompressedStream"
// refuses bytes past the compressed data's end.
INSTANTIATE_TEST_SUITE_P(
    Strings, SessionStringRejection,
    ::testing::Values(Rejected{"Empty", ""}, Rejected{"OtherVersion", "2" + encode_session(binlog).substr(1)},
                      Rejected{"NoVersion", encode_session(binlog).substr(1)},
                      Rejected{"SurroundedBySpace", " " + encode_session(binlog) + " "},
                      Rejected{"TrailingLineEnd", encode_session(binlog) + "\n"},
                      Rejected{"StandardBase64Characters", "1ab+cd/ef"},
                      Rejected{"ImpossibleLength", "1abcde"},
                      Rejected{"NotCompressed", "1aGVsbG8gd29ybGQgdGhpcyBpcyBub3QgemxpYg"},
                      Rejected{"CutShort",
                               encode_session(binlog).substr(0, encode_session(binlog).size() / 2)},
                      Rejected{"Damaged", damaged(encode_session(binlog))},
                      Rejected{"ExtraDataAfterTheCompressedStream", encode_session(binlog) + "AAAA"},
                      Rejected{"NoSession", encode_session("")}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace chanrelay::telegram::tdlib
