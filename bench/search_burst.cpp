// A burst of GET requests over kept-alive loopback connections: each
// connection sends its next request once the previous answer is in, taking
// the targets in turn, until the burst is sent. Prints one JSON object with
// the throughput and the latency of the answers; asserts nothing.
//
//     search_burst PORT REQUESTS CONNECTIONS TARGETS_FILE
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <vector>

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// State shared by every connection coroutine. The loop runs on the main thread alone, and
// coroutines switch only at a co_await. So reading `sent` and bumping it in one step hands each
// request number to exactly one connection.
struct Burst {
    std::vector<std::string> targets;
    int total = 0;
    int sent = 0;
    // One entry per answered request, in the order the answers came. main sorts it in place before
    // it reads the percentiles and the maximum.
    std::vector<double> latencies_ms;
    int non_200 = 0;
    int mismatched = 0;                       // bodies unlike the first one for the same target
    // Keyed by index into `targets`, so a line repeated in the file gets an entry of its own for
    // each position.
    std::map<std::size_t, std::string> first; // by target
};

// Requests on one connection are strictly one after another. A throw from connect, write or read
// ends this coroutine and reaches the completion handler in main. A request claimed but not yet
// answered then stays out of every count.
asio::awaitable<void> connection(Burst& burst, tcp::endpoint endpoint) {
    tcp::socket socket(co_await asio::this_coro::executor);
    co_await socket.async_connect(endpoint, asio::use_awaitable);
    socket.set_option(tcp::no_delay(true));
    // Kept across iterations because a read may take in bytes beyond one response, and the next
    // read must find them.
    boost::beast::flat_buffer buffer;
    while (burst.sent < burst.total) {
        // With 3 targets, request numbers 0 to 6 take indexes 0,1,2,0,1,2,0, whichever connection
        // claims them.
        std::size_t index = static_cast<std::size_t>(burst.sent++) % burst.targets.size();
        http::request<http::empty_body> request(http::verb::get, burst.targets[index], 11);
        request.set(http::field::host, "127.0.0.1");
        http::response<http::string_body> response;
        // The latency covers writing one request and reading its answer, not the connect.
        auto start = Clock::now();
        co_await http::async_write(socket, request, asio::use_awaitable);
        co_await http::async_read(socket, buffer, response, asio::use_awaitable);
        burst.latencies_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        if (response.result() != http::status::ok) ++burst.non_200;
        // emplace stores the body only for the first answer to this index; otherwise it returns
        // the stored entry for the comparison below.
        auto [first, inserted] = burst.first.emplace(index, response.body());
        if (!inserted && first->second != response.body()) ++burst.mismatched;
    }
}

// Nearest rank: ceil(p/100·n), clamped to 1..n, then made zero-based. For n=7 and p=50, 3.5 rounds
// up to 4, giving sorted[3]. The vector must not be empty.
double percentile(const std::vector<double>& sorted, double p) {
    auto rank = static_cast<std::size_t>(std::ceil(p / 100 * static_cast<double>(sorted.size())));
    return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
}

int main(int argc, char** argv) {
    if (argc != 5) {
        std::cerr << "usage: search_burst PORT REQUESTS CONNECTIONS TARGETS_FILE\n";
        return 2;
    }
    Burst burst;
    burst.total = std::stoi(argv[2]);
    int connections = std::stoi(argv[3]);
    std::ifstream targets(argv[4]);
    for (std::string line; std::getline(targets, line);)
        if (!line.empty()) burst.targets.push_back(line);
    if (burst.targets.empty() || burst.total <= 0 || connections <= 0) {
        std::cerr << "search_burst: nothing to send\n";
        return 2;
    }

    // All coroutines run inside loop.run() on this thread, so the shared Burst needs no lock.
    asio::io_context loop(1);
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"),
                           static_cast<unsigned short>(std::stoi(argv[1])));
    int failed = 0;
    for (int i = 0; i < connections; ++i)
        asio::co_spawn(loop, connection(burst, endpoint), [&](const std::exception_ptr& error) {
            if (error) ++failed;
        });
    // The coroutines first run inside loop.run(), so `seconds` includes the connects.
    auto start = Clock::now();
    loop.run();
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();

    auto& latencies = burst.latencies_ms;
    std::sort(latencies.begin(), latencies.end());
    // This happens when every connection failed before its first answer; the percentiles would
    // index an empty vector.
    if (latencies.empty()) {
        std::cerr << "search_burst: no answer came\n";
        return 1;
    }
    // "requests" and "rps" count answered requests, not sent ones.
    std::printf("{\"requests\": %zu, \"seconds\": %.4f, \"rps\": %.1f, \"p50_ms\": %.3f, \"p99_ms\": %.3f, "
                "\"max_ms\": %.3f, \"non_200\": %d, \"mismatched\": %d, \"failed_connections\": %d}\n",
                latencies.size(), seconds, static_cast<double>(latencies.size()) / seconds,
                percentile(latencies, 50), percentile(latencies, 99), latencies.back(), burst.non_200,
                burst.mismatched, failed);
    return 0;
}
