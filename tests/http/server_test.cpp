#include "http/server.hpp"
#include "support/http_client.hpp"
#include "support/loop_server.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

namespace chanrelay::testing {
namespace {

namespace beast_http = boost::beast::http;
using boost::asio::ip::tcp;

// A body source that hands out fixed pieces and counts the pulls.
class CountingSource : public PieceStream {
public:
    CountingSource(int pieces, int* pulls) : left_(pieces), pulls_(pulls) {}
    boost::asio::awaitable<std::optional<Piece>> next() override {
        ++*pulls_;
        if (left_-- <= 0) co_return std::nullopt;
        co_return Piece(std::string(4, 'x'));
    }

private:
    int left_;
    int* pulls_;
};

class ServerTest : public ::testing::Test {
protected:
    int pulls = 0;
    std::vector<std::string> seen_params;
    LoopServer server{[this](RuntimeState&) {
        http::RouteTable routes;
        routes["/echo"] = [this](const http::Request& request) -> boost::asio::awaitable<http::Response> {
            std::string body = request.method + " " + request.path;
            for (const auto& [name, value] : request.params)
                body += " " + name + "=" + value;
            body += " range=" + request.header("Range").value_or("-");
            co_return http::text_response(beast_http::status::ok, body);
        };
        // A route that takes POST too: its POST handler echoes the body and
        // every query value, repeats included.
        routes["/form"] = routes["/echo"];
        routes[http::post_route("/form")] =
            [](const http::Request& request) -> boost::asio::awaitable<http::Response> {
            std::string body = request.method + " " + request.body;
            for (const auto& [name, value] : request.all_params)
                body += " " + name + "=" + value;
            co_return http::text_response(beast_http::status::ok, body);
        };
        // A route that shapes the server's refusals of its requests itself.
        routes["/shaped"] = routes["/echo"];
        routes[http::refusal_route("/shaped")] =
            [](const http::Request& request) -> boost::asio::awaitable<http::Response> {
            const auto status = http::refusal_status(*request.refusal);
            co_return http::text_response(status, "shaped " + std::to_string(static_cast<int>(status)) + " " +
                                                      request.method + " " + request.path);
        };
        routes["/throw"] = [](const http::Request&) -> boost::asio::awaitable<http::Response> {
            throw std::runtime_error("secret detail");
            co_return http::Response{};
        };
        routes["/stream"] = [this](const http::Request&) -> boost::asio::awaitable<http::Response> {
            http::Response response;
            response.headers = {{"Content-Length", "12"}, {"Content-Type", "video/mp4"}, {"X-Order", "last"}};
            response.stream = std::make_shared<CountingSource>(3, &pulls);
            co_return response;
        };
        // The same pieces, of a length not known in advance.
        routes["/lines"] = [this](const http::Request&) -> boost::asio::awaitable<http::Response> {
            http::Response response;
            response.headers = {{"Content-Type", "application/x-ndjson"}};
            response.stream = std::make_shared<CountingSource>(3, &pulls);
            co_return response;
        };
        return routes;
    }};

    // Sends raw bytes and reads until the server closes the connection.
    std::string raw_exchange(const std::string& bytes) {
        boost::asio::io_context io;
        tcp::socket socket(io);
        socket.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), server.port()));
        boost::asio::write(socket, boost::asio::buffer(bytes));
        std::string answer;
        boost::system::error_code ec;
        boost::asio::read(socket, boost::asio::dynamic_buffer(answer), ec);
        return answer;
    }
};

TEST_F(ServerTest, HandsDecodedParametersAndHeadersToTheHandler) {
    auto result = http_get(server.port(), "/echo?b=%E4%B8%AD+x&a=1&a=2", {{"Range", "bytes=1-2"}});
    EXPECT_EQ(result.status, 200);
    EXPECT_EQ(result.body, "GET /echo a=1 b=中 x range=bytes=1-2");
    EXPECT_EQ(result.header("Content-Type"), "text/plain; charset=utf-8");
}

TEST_F(ServerTest, AnswersUnknownPathsAndMethodsItself) {
    EXPECT_EQ(http_get(server.port(), "/nowhere").status, 404);
    EXPECT_EQ(http_get(server.port(), "/echo/").status, 404);
    for (const char* method : {"POST", "PUT", "DELETE", "OPTIONS"}) {
        auto result = http_request(server.port(), method, "/echo");
        EXPECT_EQ(result.status, 405) << method;
        EXPECT_EQ(result.header("Allow"), "GET, HEAD") << method;
    }
}

TEST_F(ServerTest, APostGoesToThePostHandlerOfARouteThatTakesIt) {
    auto posted = raw_exchange("POST /form?t=a&t=b HTTP/1.1\r\nHost: x\r\nContent-Length: 9\r\n"
                               "Connection: close\r\n\r\n{\"kw\": 1}");
    EXPECT_EQ(posted.rfind("HTTP/1.1 200", 0), 0u) << posted;
    EXPECT_TRUE(posted.ends_with("\r\n\r\nPOST {\"kw\": 1} t=a t=b")) << posted;
    // GET of the same path keeps its own handler.
    EXPECT_EQ(http_get(server.port(), "/form?x=1").body, "GET /form x=1 range=-");
    for (const char* method : {"PUT", "DELETE"}) {
        auto result = http_request(server.port(), method, "/form");
        EXPECT_EQ(result.status, 405) << method;
        EXPECT_EQ(result.header("Allow"), "GET, HEAD, POST") << method;
    }
    // The POST key is not a path a client can reach.
    EXPECT_EQ(http_get(server.port(), "/POST%20/form").status, 404);
    std::string big =
        "POST /form HTTP/1.1\r\nHost: x\r\nContent-Length: 70000\r\n\r\n" + std::string(70000, ' ');
    EXPECT_EQ(raw_exchange(big).rfind("HTTP/1.1 413", 0), 0u);
}

TEST_F(ServerTest, HeadGetsTheHeadersOfGetWithoutBody) {
    auto get = http_get(server.port(), "/echo?x=1");
    auto head = http_request(server.port(), "HEAD", "/echo?x=1");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.body, "");
    // The handler saw HEAD, so the lengths differ by the method name only.
    EXPECT_EQ(std::stoul(head.header("Content-Length")), std::stoul(get.header("Content-Length")) + 1);
}

TEST_F(ServerTest, HeadPullsNothingFromAStream) {
    auto head = http_request(server.port(), "HEAD", "/stream");
    EXPECT_EQ(head.header("Content-Length"), "12");
    int seen = -1;
    server.on_loop([&] { seen = pulls; });
    EXPECT_EQ(seen, 0);
}

TEST_F(ServerTest, StreamsPiecesUnderTheGivenHeadersInOrder) {
    auto result = http_get(server.port(), "/stream");
    EXPECT_EQ(result.status, 200);
    EXPECT_EQ(result.body, "xxxxxxxxxxxx");
    std::vector<std::string> names;
    for (const auto& header : result.headers)
        names.push_back(header.first);
    std::vector<std::string> expected{"Content-Length", "Content-Type", "X-Order"};
    EXPECT_TRUE(std::search(names.begin(), names.end(), expected.begin(), expected.end()) != names.end());
    // Three pieces and the end; the last pull may come after the client has
    // read its bytes, so give it a moment on the loop.
    int seen = 0;
    for (int i = 0; i < 100 && seen < 4; ++i) {
        server.on_loop([&] { seen = pulls; });
        if (seen < 4) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(seen, 4);
}

TEST_F(ServerTest, AStreamOfUnknownLengthGoesOutChunkedOrToTheCloseForHttp10) {
    // Two requests on one connection: the chunked answer ends where its last
    // chunk says, so the second is answered on the same connection.
    auto both = raw_exchange("GET /lines HTTP/1.1\r\nHost: x\r\n\r\n"
                             "GET /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_NE(both.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << both;
    EXPECT_EQ(both.find("Content-Length: 0"), std::string::npos) << both;
    EXPECT_NE(both.find("\r\n\r\n4\r\nxxxx\r\n4\r\nxxxx\r\n4\r\nxxxx\r\n0\r\n\r\nHTTP/1.1 200"),
              std::string::npos)
        << both;
    EXPECT_TRUE(both.ends_with("GET /echo range=-")) << both;
    // HTTP/1.0 knows no chunks: the body ends with the connection, even when
    // the client asked to keep it.
    auto old = raw_exchange("GET /lines HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    EXPECT_EQ(old.find("chunked"), std::string::npos) << old;
    EXPECT_EQ(old.find("Content-Length"), std::string::npos) << old;
    EXPECT_TRUE(old.ends_with("\r\n\r\nxxxxxxxxxxxx")) << old;
}

TEST_F(ServerTest, AFailingHandlerGetsTheGenericAnswerAndTheServerGoesOn) {
    auto result = http_get(server.port(), "/throw");
    EXPECT_EQ(result.status, 500);
    EXPECT_EQ(result.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(result.body.find("secret"), std::string::npos);
    EXPECT_EQ(http_get(server.port(), "/echo").status, 200);
}

TEST_F(ServerTest, KeepsTheConnectionAliveBetweenRequests) {
    std::string two = "GET /echo?n=1 HTTP/1.1\r\nHost: x\r\n\r\nGET /echo?n=2 HTTP/1.1\r\nHost: "
                      "x\r\nConnection: close\r\n\r\n";
    std::string answer = raw_exchange(two);
    EXPECT_NE(answer.find("n=1"), std::string::npos);
    EXPECT_NE(answer.find("n=2"), std::string::npos);
}

// Raw requests, each on a connection of its own, and the start of what each
// gets: the request line and the Host rules of RFC 9112.
TEST_F(ServerTest, AnswersRequestsByTheRulesOfTheRequestLineAndHost) {
    const std::string close = "Connection: close\r\n\r\n";
    struct Case {
        std::string request;
        std::string answer; // the start of the status line, or of the whole answer's body
        std::string body = "";
    };
    const Case cases[] = {
        {"GARBAGE\r\n\r\n", "HTTP/1.1 400"},
        // A target that no client sends: a "#", a control character (a "%"
        // that starts no escape is taken as it is, see query.hpp).
        {"GET /echo?x=a#b HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400"},
        {"GET /echo?x=a\x01 HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400"},
        // A control character that an escape brings in, in a value or a
        // name, is refused as the raw one is; a tab is white space.
        {"GET /echo?x=a%00b HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400", "Bad Request"},
        {"GET /echo?x=a%0Ab HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400"},
        {"GET /echo?x=%1B%5B31m HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400"},
        {"GET /echo?x=a%7F HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400"},
        {"GET /echo?x=a%C2%85 HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400"},
        {"GET /echo?a%0D=1 HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400"},
        {"GET /echo?x=a%09b HTTP/1.1\r\nHost: x\r\n" + close, "HTTP/1.1 200", "GET /echo x=a\tb range=-"},
        // HTTP/1.1 names its host in one Host line; no request has two.
        {"GET /echo HTTP/1.1\r\n" + close, "HTTP/1.1 400"},
        {"GET /echo HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", "HTTP/1.1 400"},
        {"GET /echo HTTP/1.1\r\nHost: x\r\nHost: x\r\n\r\n", "HTTP/1.1 400"},
        {"GET /echo HTTP/1.1\r\nHost: a b\r\n\r\n", "HTTP/1.1 400"},
        {"GET /echo HTTP/1.1\r\nHost: user@x\r\n\r\n", "HTTP/1.1 400"},
        {"GET /nowhere HTTP/1.1\r\n" + close, "HTTP/1.1 400"},
        {"GET /echo HTTP/1.1\r\nHost: [::1]:9999\r\n" + close, "HTTP/1.1 200"},
        {"GET /echo HTTP/1.1\r\nHost:\r\n" + close, "HTTP/1.1 200"},
        {"GET /echo HTTP/1.0\r\n\r\n", "HTTP/1.0 200", "GET /echo range=-"},
        {"GET /echo HTTP/1.0\r\nHost: x\r\nHost: y\r\n\r\n", "HTTP/1.0 400"},
        // The absolute form is served as its path, whatever host it names.
        {"GET http://127.0.0.1:9999/echo?x=1 HTTP/1.1\r\nHost: 127.0.0.1:9999\r\n" + close, "HTTP/1.1 200",
         "GET /echo x=1 range=-"},
        {"GET HTTP://other.example/echo HTTP/1.1\r\nHost: x\r\n" + close, "HTTP/1.1 200",
         "GET /echo range=-"},
        {"HEAD http://x/echo HTTP/1.1\r\nHost: x\r\n" + close, "HTTP/1.1 200"},
        {"GET http://x/nowhere HTTP/1.1\r\nHost: x\r\n" + close, "HTTP/1.1 404"},
        {"GET ftp://x/echo HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400"},
        {"GET http:///echo HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400"},
        // Too large: the headers, the request line, the body.
        {"GET /echo HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(64 * 1024, 'a') + "\r\n\r\n",
         "HTTP/1.1 431"},
        {"GET /echo?x=" + std::string(30000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 431"},
        {"POST /form HTTP/1.1\r\nHost: x\r\nContent-Length: 70000\r\n\r\n" + std::string(70000, ' '),
         "HTTP/1.1 413", "Payload Too Large"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request.substr(0, 80));
        const std::string answer = raw_exchange(c.request);
        EXPECT_EQ(answer.rfind(c.answer, 0), 0u) << answer.substr(0, 200);
        if (!c.body.empty()) EXPECT_TRUE(answer.ends_with("\r\n\r\n" + c.body)) << answer.substr(0, 300);
    }
    // The server still serves afterwards.
    EXPECT_EQ(http_get(server.port(), "/echo").status, 200);
}

// What the server refuses before a route runs goes to the route's refusal
// handler, with what of the request could be read; a route without one gets
// the server's own words.
TEST_F(ServerTest, ARouteWithARefusalHandlerShapesTheServersRefusals) {
    const std::string big_line = "?x=" + std::string(30000, 'a');
    std::string many_headers;
    for (int i = 0; i < 2000; ++i)
        many_headers += "X-" + std::to_string(i) + ": y\r\n";
    struct Case {
        std::string method, target, headers, status;
        const char* plain;
    };
    const Case cases[] = {
        {"PUT", "", "Host: x\r\nConnection: close\r\n", "405", "Method Not Allowed"},
        {"POST", "?q=1", "Host: x\r\nContent-Length: 70000\r\n", "413", "Payload Too Large"},
        {"GET", big_line, "Host: x\r\n", "431", "Request Header Fields Too Large"},
        {"GET", "", "Host: x\r\n" + many_headers, "431", "Request Header Fields Too Large"},
        {"GET", "?x=a#b", "Host: x\r\n", "400", "Bad Request"},
        {"GET", "?x=a\x01", "Host: x\r\n", "400", "Bad Request"},
        {"GET", "?x=%00", "Host: x\r\n", "400", "Bad Request"},
        {"GET", "", "", "400", "Bad Request"},
        {"GET", "", "Host: x\r\nBad Header\r\n", "400", "Bad Request"},
    };
    for (const auto& c : cases) {
        for (const std::string path : {"/shaped", "/echo"}) {
            SCOPED_TRACE(c.method + " " + path + c.target.substr(0, 20) + " " + c.headers.substr(0, 40));
            std::string request = c.method + " " + path + c.target + " HTTP/1.1\r\n" + c.headers + "\r\n";
            if (c.method == "POST") request += std::string(70000, ' ');
            const std::string answer = raw_exchange(request);
            EXPECT_EQ(answer.rfind("HTTP/1.1 " + c.status + " ", 0), 0u) << answer.substr(0, 200);
            const std::string body =
                path == "/shaped" ? "shaped " + c.status + " " + c.method + " /shaped" : c.plain;
            EXPECT_TRUE(answer.ends_with("\r\n\r\n" + body)) << answer.substr(0, 300);
        }
    }
    // A target cut before its path ends names no route.
    const std::string cut =
        raw_exchange("GET /shaped" + std::string(30000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(cut.ends_with("\r\n\r\nRequest Header Fields Too Large")) << cut.substr(0, 200);
    auto put = http_request(server.port(), "PUT", "/shaped");
    EXPECT_EQ(put.header("Allow"), "GET, HEAD");
}

} // namespace
} // namespace chanrelay::testing
