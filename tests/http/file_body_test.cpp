// Streamed bodies whose pieces are ranges of files: they go to the socket
// with sendfile, and must arrive byte for byte, end the connection cleanly
// when the file falls short or the client stops reading, and never end the
// process when the client goes away.
#include "support/http_client.hpp"
#include "support/loop_server.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <thread>

namespace chanrelay::testing {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::ip::tcp;
using namespace std::chrono_literals;

// One mebibyte, 1 << 20 = 1,048,576. Because it is int64, products such as 40 * MiB are computed
// in int64.
constexpr std::int64_t MiB = 1 << 20;

// A piece of the body. An offset of -1 makes FileSource yield size bytes of 'm' from memory
// instead of a file range.
struct Part {
    std::int64_t offset; // of the file; -1 for bytes held in memory
    std::int64_t size;
};

// Hands out the given parts of one file; counts how many sources are alive.
class FileSource : public PieceStream {
public:
    // alive is held by reference and counted up here and down in the destructor. This lets the
    // fixture tell whether the server still holds any source.
    FileSource(std::string path, std::deque<Part> parts, int& alive)
        : path_(std::move(path)), parts_(std::move(parts)), alive_(alive) {
        ++alive_;
    }
    ~FileSource() override { --alive_; }

    // Each call pops the next part, and after the last part it yields nullopt, which ends the
    // body. A file part opens the file again, so each range gets its own handle.
    asio::awaitable<std::optional<Piece>> next() override {
        if (parts_.empty()) co_return std::nullopt;
        Part part = parts_.front();
        parts_.pop_front();
        if (part.offset < 0) co_return Piece(std::string(static_cast<std::size_t>(part.size), 'm'));
        co_return Piece(
            FileRange{FileHandle::open_for_reading(path_, "the test file"), part.offset, part.size});
    }

private:
    std::string path_;
    std::deque<Part> parts_;
    int& alive_;
};

class FileBodyTest : public ::testing::Test {
protected:
    // Writes one file of file_size bytes that every test in the suite shares. Its folder is named
    // with the process id, so runs in parallel do not collide. The bytes come from an xorshift
    // generator with a fixed seed, so content_ is reproducible and neighbouring ranges differ,
    // which makes a wrong offset show up in the comparison.
    static void SetUpTestSuite() {
        folder_ = fs::temp_directory_path() / ("file-body-test-" + std::to_string(::getpid()));
        fs::create_directories(folder_);
        content_.resize(static_cast<std::size_t>(file_size));
        std::uint32_t x = 2463534242u;
        for (auto& byte : content_) {
            x ^= x << 13, x ^= x >> 17, x ^= x << 5;
            byte = static_cast<char>(x);
        }
        // content_ is written at its full size, NUL bytes included.
        std::ofstream(path()) << content_;
    }
    static void TearDownTestSuite() { fs::remove_all(folder_); }
    static std::string path() { return (folder_ / "video.bin").string(); }

    // The /file handler reads parts and promised each time it runs, so a test sets them before its
    // request. Each new source receives its own copy of parts.
    std::deque<Part> parts;
    std::int64_t promised = 0; // Content-Length
    int alive = 0;
    // promised is sent as Content-Length without being checked against the parts, so a test can
    // promise more than the file can give.
    LoopServer server{[this](RuntimeState&) {
                          http::RouteTable routes;
                          routes["/file"] = [this](const http::Request&) -> asio::awaitable<http::Response> {
                              http::Response response;
                              response.headers = {{"Content-Length", std::to_string(promised)}};
                              response.stream = std::make_shared<FileSource>(path(), parts, alive);
                              co_return response;
                          };
                          routes["/ping"] = [](const http::Request&) -> asio::awaitable<http::Response> {
                              co_return http::text_response(boost::beast::http::status::ok, "pong");
                          };
                          return routes;
                      },
                      http::ServerLimits{.idle_timeout = 60s, .write_timeout = 1s}};

    // alive is changed on the server's loop, so it is read there too, through on_loop.
    int sources_alive() {
        int seen = -1;
        server.on_loop([&] { seen = alive; });
        return seen;
    }
    // Waits up to a few seconds for every source to have been dropped.
    bool all_sources_dropped() {
        // 500 polls 10 ms apart give about five seconds.
        for (int i = 0; i < 500; ++i) {
            if (sources_alive() == 0) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
    void expect_server_goes_on() { EXPECT_EQ(http_get(server.port(), "/ping").body, "pong"); }

    // 40 MiB plus 333 bytes, so the file's end is not on a mebibyte boundary. The range at
    // file_size - 7 reads its very last bytes.
    static constexpr std::int64_t file_size = 40 * MiB + 333;
    static inline fs::path folder_;
    static inline std::string content_;
};

TEST_F(FileBodyTest, RangesAndBytesArriveExactlyInTheirOrder) {
    // The ranges are out of file order: {0, 100} overlaps {5, MiB}, one piece is in memory, and
    // one reads the file's last 7 bytes. The expected body is MiB + 10 + 100 + 7 + 8 MiB bytes.
    parts = {{5, MiB}, {-1, 10}, {0, 100}, {file_size - 7, 7}, {3 * MiB + 1, 8 * MiB}};
    std::string expected;
    for (const auto& part : parts)
        expected += part.offset < 0 ? std::string(static_cast<std::size_t>(part.size), 'm')
                                    : content_.substr(static_cast<std::size_t>(part.offset),
                                                      static_cast<std::size_t>(part.size));
    promised = static_cast<std::int64_t>(expected.size());
    auto result = http_get(server.port(), "/file");
    EXPECT_EQ(result.status, 200);
    EXPECT_EQ(result.body.size(), expected.size());
    // EXPECT_EQ would print both multi-megabyte strings on failure, while this prints only the
    // message.
    EXPECT_TRUE(result.body == expected) << "the body differs from the ranges it was made of";
    EXPECT_TRUE(all_sources_dropped());
}

// Reads the raw answer until the server closes the connection.
std::string read_until_closed(unsigned short port, const std::string& target) {
    // asio::read is given an error code, so EOF or a reset ends the read without throwing.
    // Everything that arrived is returned, headers included.
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    asio::write(socket, asio::buffer("GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::string answer;
    boost::system::error_code ec;
    asio::read(socket, asio::dynamic_buffer(answer), ec);
    return answer;
}

TEST_F(FileBodyTest, AFileShorterThanItsRangeEndsTheConnectionWithTheBodyShort) {
    // The first range asks for 5000 bytes starting 1000 before the end, so the file holds only
    // 1000 of them. The test expects exactly those 1000 bytes, with the {0, 10} range never sent,
    // although 5010 were promised.
    parts = {{file_size - 1000, 5000}, {0, 10}};
    promised = 5010;
    std::string answer = read_until_closed(server.port(), "/file");
    auto body_start = answer.find("\r\n\r\n");
    ASSERT_NE(body_start, std::string::npos);
    EXPECT_EQ(answer.substr(body_start + 4), content_.substr(static_cast<std::size_t>(file_size - 1000)))
        << "the bytes the file has, then the connection ends";
    EXPECT_TRUE(all_sources_dropped());
    expect_server_goes_on();
}

TEST_F(FileBodyTest, AClientThatGoesAwayMidBodyEndsOnlyItsConnection) {
    // Two 32 MiB ranges make 64 MiB, far more than the 256 KiB read, so the server is still
    // sending when the reset arrives. Three rounds show this repeats without harm to the server.
    parts = {{0, 32 * MiB}, {0, 32 * MiB}};
    promised = 64 * MiB;
    for (int round = 0; round < 3; ++round) {
        asio::io_context io;
        tcp::socket socket(io);
        socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port()));
        asio::write(socket, asio::buffer(std::string("GET /file HTTP/1.1\r\nHost: x\r\n\r\n")));
        std::string some(256 * 1024, '\0');
        asio::read(socket, asio::buffer(some));
        // Reset rather than close, so the server's next send fails at once.
        socket.set_option(asio::socket_base::linger(true, 0));
        socket.close();
    }
    EXPECT_TRUE(all_sources_dropped());
    expect_server_goes_on();
}

TEST_F(FileBodyTest, AClientThatStopsReadingIsCutOffAfterTheWriteLimit) {
    parts = {{0, 32 * MiB}, {0, 32 * MiB}};
    promised = 64 * MiB;
    asio::io_context io;
    tcp::socket socket(io);
    socket.open(tcp::v4());
    // The 64 KiB receive buffer is set before connect, so it is in place when the connection is
    // made, and it keeps the client side small enough for the server's sends to stall soon.
    socket.set_option(asio::socket_base::receive_buffer_size(64 * 1024));
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port()));
    asio::write(socket, asio::buffer(std::string("GET /file HTTP/1.1\r\nHost: x\r\n\r\n")));
    // Read nothing: the server's sendfile fills the socket and then waits.
    std::this_thread::sleep_for(300ms);
    // 300 ms is well under the 1 s write limit, so the source must still be alive here. It must
    // then be dropped within the five-second poll.
    EXPECT_EQ(sources_alive(), 1) << "the body is still being written";
    EXPECT_TRUE(all_sources_dropped()) << "the write limit of 1 s ends the stalled answer";
    expect_server_goes_on();
}

} // namespace
} // namespace chanrelay::testing
