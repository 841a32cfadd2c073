// TDLib's first connections go through the configured proxy and ask it for a
// Telegram data centre: checked with real proxy servers on the loopback
// interface (Debian's dante-server and tinyproxy), whose own logs show the
// request. No connection needs to get through.
#include "loop_runner.hpp"
#include "support/free_port.hpp"
#include "temp_directory.hpp"

#include "telegram/tdlib/tdlib_client.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>

// Declared here so that posix_spawn can hand the test's own environment on to the proxy it starts.
extern char** environ;

namespace chanrelay::telegram::tdlib {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::run_on_loop;

// Looks in the usual program directories, in this order, and returns the first executable copy;
// nullopt lets the test skip rather than fail when the package is absent.
std::optional<fs::path> installed(const std::string& program) {
    for (const char* directory : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
        fs::path path = fs::path(directory) / program;
        if (::access(path.c_str(), X_OK) == 0) return path;
    }
    return std::nullopt;
}

bool accepts_connections(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

// Returns the whole file as a string. A file that does not exist yet reads as empty, so the log
// search below just finds nothing until the proxy has written something.
std::string read_text(const fs::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A proxy server run for one test, stopped by its process id.
class ProxyServer {
public:
    // argv[0] is the program path and the configured arguments follow it. The char pointers point
    // into `arguments`, which lives until posix_spawn has returned.
    ProxyServer(const fs::path& program, std::vector<std::string> arguments, std::uint16_t port) {
        arguments.insert(arguments.begin(), program.string());
        std::vector<char*> argv;
        for (auto& argument : arguments)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        // If the spawn fails, pid_ stays 0. running() reports that, and the destructor then has
        // nothing to stop.
        if (::posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) pid_ = 0;
        // Waits up to 100 probes 50 ms apart, about 5 s, for the port to listen. If it never does,
        // the constructor still returns, and the test's own accepts_connections check reports it.
        for (int attempt = 0; pid_ != 0 && attempt < 100 && !accepts_connections(port); ++attempt)
            std::this_thread::sleep_for(50ms);
    }
    // SIGTERM followed by waitpid, so the proxy has exited and been reaped before the test's
    // temporary directory, holding its configuration and log, goes away.
    ~ProxyServer() {
        if (pid_ == 0) return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    bool running() const { return pid_ != 0; }

private:
    pid_t pid_ = 0;
};

// Writes the proxy's configuration into `directory`; gives its command line.
using Configure = std::vector<std::string> (*)(const fs::path& directory, std::uint16_t port,
                                               const fs::path& log);

// dante, taking requests of one SOCKS version only, so that its log shows a
// destination only for a request in that version.
std::vector<std::string> dante(const fs::path& directory, std::uint16_t port, const fs::path& log,
                               const char* version) {
    // No method is asked of clients, and every source and destination passes. The socks rule logs
    // connects and errors, so an accepted request of the configured version leaves its destination
    // in the log for the regex to find.
    fs::path configuration = directory / "danted.conf";
    std::ofstream(configuration) << "logoutput: " << log.string() << "\n"
                                 << "internal: 127.0.0.1 port = " << port << "\n"
                                 << "external: lo\nclientmethod: none\nsocksmethod: none\n"
                                 << "client pass {\n  from: 0.0.0.0/0 to: 0.0.0.0/0\n}\n"
                                 << "socks pass {\n  from: 0.0.0.0/0 to: 0.0.0.0/0\n  protocol: tcp\n"
                                 << "  proxyprotocol: " << version << "\n  log: connect error\n}\n";
    // -f names the configuration file and -p puts the pid file inside the test's directory.
    return {"-f", configuration.string(), "-p", (directory / "danted.pid").string()};
}

std::vector<std::string> dante_socks5(const fs::path& directory, std::uint16_t port, const fs::path& log) {
    return dante(directory, port, log, "socks_v5");
}

std::vector<std::string> dante_socks4(const fs::path& directory, std::uint16_t port, const fs::path& log) {
    return dante(directory, port, log, "socks_v4");
}

// LogLevel Connect makes tinyproxy log CONNECT requests together with their target host and port.
std::vector<std::string> tinyproxy(const fs::path& directory, std::uint16_t port, const fs::path& log) {
    fs::path configuration = directory / "tinyproxy.conf";
    std::ofstream(configuration) << "Port " << port << "\nListen 127.0.0.1\nLogFile \"" << log.string()
                                 << "\"\nLogLevel Connect\nMaxClients 10\n";
    // -d keeps tinyproxy in the foreground, so the spawned pid is the server itself and the
    // SIGTERM in ~ProxyServer reaches it.
    return {"-d", "-c", configuration.string()};
}

// One test case: a name for gtest, the program to look for, the function that writes its
// configuration, and the ProxyType handed to the client.
struct Wiring {
    const char* name;
    const char* program;
    Configure configure;
    ProxyType type;
};

// Makes gtest print a case by its name instead of the raw bytes of the struct.
void PrintTo(const Wiring& wiring, std::ostream* out) { *out << wiring.name; }

class ProxyWiring : public testing::TempDirectoryTest, public ::testing::WithParamInterface<Wiring> {};

TEST_P(ProxyWiring, TdlibAsksTheProxyForATelegramDataCentre) {
    const Wiring& wiring = GetParam();
    auto program = installed(wiring.program);
    if (!program) GTEST_SKIP() << wiring.program << " is not installed";
    // A loopback port that is free at this moment; the proxy is told to listen on it.
    std::uint16_t port = chanrelay::testing::free_loopback_port();
    fs::path log = temp_ / "proxy.log";
    // The server runs until the end of the test body, so it is still writing its log when the
    // final expectation reads it.
    ProxyServer server(*program, wiring.configure(temp_, port, log), port);
    ASSERT_TRUE(server.running());
    ASSERT_TRUE(accepts_connections(port)) << wiring.program << " did not start listening";

    // A data-centre address: 149.154.160.0/20 or 91.108.0.0/16, with a port.
    const std::regex data_centre(R"((149\.154|91\.108)\.\d+\.\d+[.:]\d+)");
    // Set inside the coroutine and read after run_on_loop has returned.
    bool asked = false;
    run_on_loop([&]() -> asio::awaitable<void> {
        std::istringstream no_input;
        std::ostringstream no_output;
        // Fixed test credentials and a proxy pointing at the loopback server. The console streams
        // are empty, so any prompt reads nothing and its output is discarded.
        ClientSettings settings{Credentials{12345, "0123456789abcdef0123456789abcdef"},
                                Proxy{wiring.type, "127.0.0.1", port}, 5s, Console{&no_input, &no_output}};
        const std::optional<std::string> no_session;
        // The client is never signed in. Creating it is enough for TDLib to start connecting
        // through the proxy, and the test only waits for that.
        auto client = co_await TdlibClient::create(no_session, std::move(settings));
        auto executor = co_await asio::this_coro::executor;
        asio::steady_timer timer(executor);
        // Polls the log up to 150 times 100 ms apart, about 15 s, and stops as soon as a
        // data-centre address shows up.
        for (int attempt = 0; attempt < 150 && !asked; ++attempt) {
            timer.expires_after(100ms);
            co_await timer.async_wait(asio::use_awaitable);
            asked = std::regex_search(read_text(log), data_centre);
        }
    }());
    // On failure the whole proxy log is printed, to show what the proxy did see.
    EXPECT_TRUE(asked) << read_text(log);
}

// The SOCKS4 case reuses dante restricted to socks_v4 and hands the client ProxyType::socks4. The
// last lambda names each instance after Wiring::name.
INSTANTIATE_TEST_SUITE_P(Proxies, ProxyWiring,
                         ::testing::Values(Wiring{"Socks5", "danted", &dante_socks5, ProxyType::socks5},
                                           Wiring{"HttpConnect", "tinyproxy", &tinyproxy, ProxyType::http},
                                           Wiring{"Socks4ThroughTheBridge", "danted", &dante_socks4,
                                                  ProxyType::socks4}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace chanrelay::telegram::tdlib
