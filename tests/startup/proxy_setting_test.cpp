/*
 * Tests `decode_proxy` as a table of inputs. Accepted values have the form type:host:port and
 * decode to a proxy type, host and port. An absent or empty value yields no proxy. Refused values
 * throw ProxyError, and each refused case says whether the report must be exactly the
 * unsupported-type message or some other report.
 */
#include "startup/proxy_setting.hpp"

#include <gtest/gtest.h>

namespace chanrelay {
namespace {

using telegram::ProxyType;

// One accepted input and the type, host and port it must decode to.
struct Accepted {
    std::string value;
    ProxyType type;
    std::string host;
    std::int64_t port;
};

class ProxyAccepted : public ::testing::TestWithParam<Accepted> {};

// ASSERT_TRUE ends the test before the dereferences below when nothing was decoded.
TEST_P(ProxyAccepted, DecodesTypeHostAndPort) {
    auto proxy = decode_proxy(GetParam().value);
    ASSERT_TRUE(proxy);
    EXPECT_EQ(proxy->proxy_type, GetParam().type);
    EXPECT_EQ(proxy->proxy_host, GetParam().host);
    EXPECT_EQ(proxy->proxy_port, GetParam().port);
}

// The last case shows that "//" is removed from every field, not only after the type:
// "soc//ks5:h//ost:10//80" decodes like "socks5:host:1080". The cases also show that spaces around
// the port and a leading "+" are tolerated, and that an empty host still decodes.
INSTANTIATE_TEST_SUITE_P(Forms, ProxyAccepted,
                         ::testing::Values(Accepted{"socks5:127.0.0.1:1080", ProxyType::socks5, "127.0.0.1", 1080},
                                           Accepted{"socks5://127.0.0.1:1080", ProxyType::socks5, "127.0.0.1", 1080},
                                           Accepted{"http:proxy.lan:8080", ProxyType::http, "proxy.lan", 8080},
                                           Accepted{"socks4:h:1", ProxyType::socks4, "h", 1},
                                           Accepted{"socks5::1080", ProxyType::socks5, "", 1080},
                                           Accepted{"socks5:h: 1080 ", ProxyType::socks5, "h", 1080},
                                           Accepted{"socks5:h:+1080", ProxyType::socks5, "h", 1080},
                                           // Nothing tests the port's range.
                                           Accepted{"socks5:h:-1", ProxyType::socks5, "h", -1},
                                           Accepted{"socks5:h:99999", ProxyType::socks5, "h", 99999},
                                           // "//" goes wherever it stands.
                                           Accepted{"soc//ks5:h//ost:10//80", ProxyType::socks5, "host", 1080}));

// Both an absent value and an empty one decode to nothing rather than throwing.
TEST(Proxy, AbsentOrEmptyMeansNone) {
    EXPECT_FALSE(decode_proxy(std::nullopt));
    EXPECT_FALSE(decode_proxy(std::string()));
}

// One refused input and whether its ProxyError must carry the unsupported-type message exactly.
struct Refused {
    std::string value;
    bool unsupported_type; // the report carries the unsupported-type message
};

class ProxyRefused : public ::testing::TestWithParam<Refused> {};

// FAIL is reached only when the call returns. Only ProxyError is caught, so any other exception
// also fails the test.
TEST_P(ProxyRefused, FailsWithTheRightReport) {
    try {
        decode_proxy(GetParam().value);
        FAIL() << "accepted " << GetParam().value;
    } catch (const ProxyError& error) {
        std::string unsupported = "Unsupported proxy type. Use 'socks4', 'socks5', or 'http'.";
        // The exact string comparison separates the two kinds of report. "SOCKS5" and "Http" are
        // refused as types, so type matching is case-sensitive.
        EXPECT_EQ(std::string(error.what()) == unsupported, GetParam().unsupported_type) << error.what();
    }
}

// "ftp:h:port" must not get the unsupported-type report, even though "ftp" is not a supported
// type. The port is validated before the type, so a bad port is reported first.
INSTANTIATE_TEST_SUITE_P(Forms, ProxyRefused,
                         ::testing::Values(Refused{"SOCKS5:h:1", true}, Refused{"https:h:1", true},
                                           Refused{"Http:h:1", true},
                                           Refused{"h:1", false},              // two fields
                                           Refused{"socks5:u:p@h:1", false},   // four fields
                                           Refused{"socks5:::1:1", false},     // an IPv6 host
                                           Refused{"socks5:h:1/", false},      // port not an integer
                                           Refused{"socks5:h:", false},        // empty port
                                           Refused{"ftp:h:port", false},       // the port is checked first
                                           Refused{"socks5", false}));

} // namespace
} // namespace chanrelay
