// With a proxy configured, the real TDLib never tries Telegram directly, not
// even in the moments after it took its parameters: every connect() it makes
// is watched, and one to any address but the loopback interface is refused
// before it leaves the machine. The proxy is a loopback port nobody listens
// at, so no connection gets anywhere.
#include "captured_log.hpp"
#include "loop_runner.hpp"
#include "support/free_port.hpp"
#include "temp_directory.hpp"

#include "telegram/tdlib/tdlib_client.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The connect() calls made while a ConnectGuard lives, as "address:port".
std::mutex watched_mutex;
std::vector<std::string> watched;
std::atomic<bool> guarding{false};

// Whether `address` stays on this machine; other addresses are refused.
bool on_loopback(const sockaddr* address, std::string& text) {
    char name[INET6_ADDRSTRLEN] = "?";
    if (address->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(address);
        ::inet_ntop(AF_INET, &in->sin_addr, name, sizeof name);
        text = std::string(name) + ":" + std::to_string(ntohs(in->sin_port));
        return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
    }
    if (address->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
        ::inet_ntop(AF_INET6, &in6->sin6_addr, name, sizeof name);
        text = "[" + std::string(name) + "]:" + std::to_string(ntohs(in6->sin6_port));
        return IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr);
    }
    text = "family " + std::to_string(address->sa_family);
    return address->sa_family == AF_UNIX;
}

} // namespace

// Takes the place of the C library's connect() for libtdjson, which this
// executable links against.
extern "C" int connect(int fd, const sockaddr* address, socklen_t length) {
    using Connect = int (*)(int, const sockaddr*, socklen_t);
    static const auto real_connect = reinterpret_cast<Connect>(::dlsym(RTLD_NEXT, "connect"));
    if (guarding && address != nullptr) {
        std::string text;
        const bool local = on_loopback(address, text);
        {
            std::lock_guard lock(watched_mutex);
            watched.push_back(text);
        }
        if (!local) {
            errno = ENETUNREACH;
            return -1;
        }
    }
    return real_connect(fd, address, length);
}

namespace chanrelay::telegram::tdlib {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::run_on_loop;

class ConnectGuard {
public:
    ConnectGuard() {
        std::lock_guard lock(watched_mutex);
        watched.clear();
        guarding = true;
    }
    ~ConnectGuard() { guarding = false; }
    std::vector<std::string> calls() const {
        std::lock_guard lock(watched_mutex);
        return watched;
    }
};

struct ProxyCase {
    const char* name;
    ProxyType type;
};

void PrintTo(const ProxyCase& proxy, std::ostream* out) { *out << proxy.name; }

class NoDirectConnection : public testing::TempDirectoryTest,
                           public ::testing::WithParamInterface<ProxyCase> {};

TEST_P(NoDirectConnection, EveryConnectionGoesToTheProxy) {
    const ProxyCase& proxy = GetParam();
    const std::uint16_t port = chanrelay::testing::free_loopback_port();
    const std::string proxy_address = "127.0.0.1:" + std::to_string(port);
    testing::CapturedLog log;
    ConnectGuard guard;
    run_on_loop([&]() -> asio::awaitable<void> {
        std::istringstream no_input;
        std::ostringstream no_output;
        ClientSettings settings{Credentials{12345, "0123456789abcdef0123456789abcdef"},
                                Proxy{proxy.type, "127.0.0.1", port}, 5s, Console{&no_input, &no_output}};
        auto client = co_await TdlibClient::create(std::nullopt, std::move(settings));
        // TDLib retries a refused proxy within a second or two: wait for a
        // few attempts, so that a direct one in between would be seen.
        auto executor = co_await asio::this_coro::executor;
        asio::steady_timer timer(executor);
        for (int tick = 0; tick < 60 && guard.calls().size() < 3; ++tick) {
            timer.expires_after(100ms);
            co_await timer.async_wait(asio::use_awaitable);
        }
    }());
    const std::vector<std::string> calls = guard.calls();
    ASSERT_FALSE(calls.empty()) << "TDLib never tried to connect";
    for (const std::string& call : calls) {
        if (proxy.type == ProxyType::socks4)
            EXPECT_TRUE(call.starts_with("127.")) << call; // TDLib's to the bridge, the bridge's to the proxy
        else
            EXPECT_EQ(call, proxy_address);
    }
    // The first state TDLib reports is the one through the proxy. (Once the
    // proxy is reached, TDLib says "connecting" to Telegram through it.)
    const std::string records = log.text();
    EXPECT_TRUE(records.starts_with("info|Telegram connection: connecting to the proxy ")) << records;
    EXPECT_EQ(records.find("info|Telegram connection: ready"), std::string::npos) << records;
}

INSTANTIATE_TEST_SUITE_P(Proxies, NoDirectConnection,
                         ::testing::Values(ProxyCase{"Socks5", ProxyType::socks5},
                                           ProxyCase{"Http", ProxyType::http},
                                           ProxyCase{"Socks4ThroughTheBridge", ProxyType::socks4}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace chanrelay::telegram::tdlib
