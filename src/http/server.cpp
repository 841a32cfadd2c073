#include "http/server.hpp"

#include "http/chunked_pieces.hpp"
#include "http/next_piece.hpp"
#include "http/piece_writer.hpp"
#include "http/query.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <array>
#include <csignal>

namespace chanrelay::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using boost::asio::ip::tcp;

struct Server::State {
    tcp::acceptor acceptor;
    RouteTable routes;
    ServerLimits limits;
    int answering = 0; // requests between their read and the end of their answer
    State(asio::io_context& loop, RouteTable r, ServerLimits l)
        : acceptor(loop), routes(std::move(r)), limits(l) {}
};

namespace {

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
// A POST body (a search's JSON) fits easily; anything beyond this is refused.
constexpr std::size_t body_limit = 64 * 1024;

Response plain(beast_http::status status, std::string_view text) {
    return text_response(status, std::string(text));
}

Response internal_error() {
    return plain(beast_http::status::internal_server_error, "Internal Server Error");
}

// Answers a refusal of `request` (what of it could be read) with its route's
// refusal handler, or the server's plain answer when it has none.
asio::awaitable<Response> refuse(const Server::State& state, Request request, Refusal refusal) {
    request.refusal = refusal;
    const auto handler = state.routes.find(refusal_route(request.path));
    if (request.path.empty() || handler == state.routes.end()) co_return plain_refusal(refusal);
    try {
        co_return co_await handler->second(request);
    } catch (const std::exception&) {}
    co_return plain_refusal(refusal);
}

// RFC 9112 section 3.2: an HTTP/1.1 request names its host in one Host line,
// and no request has two. A Host must read as a host and an optional port; it
// may be empty.
bool names_its_host(const beast_http::request_header<>& message) {
    const auto lines = message.count(beast_http::field::host);
    if (lines != 1) return lines == 0 && message.version() < 11;
    const auto value = message[beast_http::field::host];
    if (value.empty()) return true;
    const auto authority = boost::urls::parse_authority(value);
    return authority && !authority->has_userinfo();
}

// Finds the handler for a request and runs it. A handler's exception becomes
// the generic status-500 answer; it never reaches the connection.
asio::awaitable<Response> dispatch(const Server::State& state,
                                   const beast_http::request<beast_http::string_body>& message,
                                   const std::string& client_address) {
    Request request;
    request.method = message.method_string();
    request.headers = message.base();
    request.client_address = client_address;
    auto target = parse_target(message.target());
    if (!target) {
        request.path = target_path(message.target()).value_or("");
        co_return co_await refuse(state, std::move(request), Refusal::malformed);
    }
    const bool controls = holds_control_character(*target);
    request.path = std::move(target->path);
    request.params = std::move(target->params);
    request.all_params = std::move(target->all_params);
    if (controls) co_return co_await refuse(state, std::move(request), Refusal::control_character);
    if (!names_its_host(message)) co_return co_await refuse(state, std::move(request), Refusal::host);
    auto route = state.routes.find(request.path);
    if (route == state.routes.end()) co_return plain(beast_http::status::not_found, "Not Found");
    const bool post = message.method() == beast_http::verb::post;
    if (message.method() != beast_http::verb::get && message.method() != beast_http::verb::head) {
        const auto post_handler = state.routes.find(post_route(request.path));
        const bool takes_post = post_handler != state.routes.end();
        if (post && takes_post) {
            route = post_handler;
        } else {
            Response response = co_await refuse(state, std::move(request), Refusal::method);
            response.headers.emplace_back("Allow", takes_post ? "GET, HEAD, POST" : "GET, HEAD");
            co_return response;
        }
    }
    if (post) request.body = message.body();
    try {
        co_return co_await route->second(request);
    } catch (const std::exception&) {}
    co_return internal_error();
}

// A streamed body without a Content-Length: of a length not known in advance.
bool length_unknown(const Response& response) {
    return response.stream &&
           std::none_of(response.headers.begin(), response.headers.end(),
                        [](const auto& h) { return beast::iequals(h.first, "Content-Length"); });
}

// A body of unknown length goes out chunked; to an HTTP/1.0 client, which
// knows no chunks, it ends with the connection instead.
beast_http::response<beast_http::empty_body> header_of(const Response& response, unsigned version,
                                                       bool keep_alive) {
    beast_http::response<beast_http::empty_body> header{response.status, version};
    bool has_length = false;
    for (const auto& [name, value] : response.headers) {
        header.insert(name, value);
        has_length = has_length || beast::iequals(name, "Content-Length");
    }
    if (length_unknown(response)) {
        if (version >= 11) header.chunked(true);
    } else if (!has_length) {
        header.content_length(response.body.size());
    }
    header.keep_alive(keep_alive);
    return header;
}

// Writes one answer. Returns false when the connection cannot go on (the
// client went away, a write timed out, or a streamed body ended early).
asio::awaitable<bool> write_response(beast::tcp_stream& stream, const ServerLimits& limits, Response response,
                                     unsigned version, bool keep_alive, bool head_only) {
    auto header = header_of(response, version, keep_alive);
    if (length_unknown(response) && version >= 11)
        response.stream = std::make_shared<ChunkedPieces>(std::move(response.stream));
    beast_http::response_serializer<beast_http::empty_body> serializer{header};
    stream.expires_after(limits.write_timeout);
    auto [ec, n] = co_await beast_http::async_write_header(stream, serializer, tuple_awaitable);
    if (ec) co_return false;
    if (head_only) co_return true;
    if (!response.stream) {
        const Piece body(std::move(response.body));
        co_return !co_await write_piece(stream, body, limits.write_timeout);
    }
    // A streamed body: the next piece is pulled only after the socket took
    // the previous one, so a slow reader slows the source down with it; a
    // client that leaves while a piece is awaited ends the body at once.
    std::shared_ptr<PieceStream> source = std::move(response.stream);
    while (true) {
        try {
            NextPiece next = co_await next_piece(stream.socket(), source);
            if (next.client_left) co_return false;
            if (!next.piece) co_return true;
            if (co_await write_piece(stream, *next.piece, limits.write_timeout)) co_return false;
        } catch (const std::exception&) {
            co_return false; // the body ends short of its Content-Length
        }
    }
}

// A parse failure of the request itself, as opposed to the connection
// closing or timing out.
bool is_malformed(const beast::error_code& ec) {
    return ec.category() == beast_http::make_error_code(beast_http::error::bad_target).category() &&
           ec != beast_http::error::end_of_stream && ec != beast_http::error::partial_message;
}

// What can be read of a request that the parser refused: its method and the
// path of its target from the start line when that was parsed, else from the
// bytes the request began with (a start line too long or malformed), where a
// target cut short still names its path once a "?" came; the headers once
// they were parsed.
Request refused_request(const beast_http::request_parser<beast_http::string_body>& parser,
                        const beast::flat_buffer& buffer) {
    const auto& message = parser.get();
    std::string_view method = message.method_string();
    std::string_view target = message.target();
    if (target.empty()) {
        const std::string_view start(static_cast<const char*>(buffer.data().data()), buffer.size());
        const auto method_end = start.find(' ');
        method = method_end == std::string_view::npos ? std::string_view() : start.substr(0, method_end);
        const auto rest = start.substr(std::min(start.size(), method_end + 1));
        const auto end =
            std::find_if(rest.begin(), rest.end(), [](unsigned char c) { return c <= ' ' || c == 0x7F; });
        target = rest.substr(0, static_cast<std::size_t>(end - rest.begin()));
        if (end == rest.end() && target.find('?') == std::string_view::npos) target = {};
    }
    Request request;
    request.method = method;
    if (!target.empty()) request.path = target_path(target).value_or("");
    if (parser.is_header_done()) request.headers = message.base();
    return request;
}

asio::awaitable<void> run_session(std::shared_ptr<Server::State> state, tcp::socket socket) {
    boost::system::error_code unknown;
    const auto peer = socket.remote_endpoint(unknown);
    const std::string client_address = unknown ? std::string() : peer.address().to_string();
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    const ServerLimits& limits = state->limits;
    while (true) {
        beast_http::request_parser<beast_http::string_body> parser;
        parser.header_limit(static_cast<std::uint32_t>(limits.header_limit));
        parser.body_limit(body_limit);
        stream.expires_after(limits.idle_timeout);
        auto [ec, n] = co_await beast_http::async_read(stream, buffer, parser, tuple_awaitable);
        if (ec) {
            // A request that does not parse, or is too large, is refused; a
            // closed or silent connection simply ends.
            const auto refusal =
                ec == beast_http::error::header_limit ? std::optional(Refusal::headers_too_large)
                : ec == beast_http::error::body_limit ? std::optional(Refusal::body_too_large)
                : is_malformed(ec)                    ? std::optional(Refusal::malformed)
                                                      : std::nullopt;
            if (refusal) {
                Response response = co_await refuse(*state, refused_request(parser, buffer), *refusal);
                co_await write_response(stream, limits, std::move(response), 11, false, false);
            }
            break;
        }
        const auto& message = parser.get();
        bool keep_alive = message.keep_alive();
        bool head_only = message.method() == beast_http::verb::head;
        unsigned version = message.version();
        ++state->answering;
        Response response = co_await dispatch(*state, message, client_address);
        // After a request that made no sense, the stream may be out of step.
        if (response.status == beast_http::status::bad_request) keep_alive = false;
        if (length_unknown(response) && version < 11) keep_alive = false;
        bool ok =
            co_await write_response(stream, limits, std::move(response), version, keep_alive, head_only);
        --state->answering;
        // Once the server stops, a connection ends after its current answer.
        if (!ok || !keep_alive || !state->acceptor.is_open()) break;
    }
    // Close gracefully: closing with unread request bytes pending would make
    // the kernel reset the connection and could destroy the answer before the
    // client read it, so take in what the client still sends for a moment.
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream.expires_after(std::chrono::seconds(2));
    std::array<char, 4096> discard;
    std::size_t drained = 0;
    while (drained < 1024 * 1024) {
        auto [ec, n] = co_await stream.async_read_some(asio::buffer(discard), tuple_awaitable);
        if (ec) break;
        drained += n;
    }
}

bool out_of_descriptors(const boost::system::error_code& ec) {
    return ec == boost::system::errc::too_many_files_open ||
           ec == boost::system::errc::too_many_files_open_in_system || ec == asio::error::no_buffer_space ||
           ec == asio::error::no_memory;
}

// Connections taken at once after a wake-up of the accept loop.
constexpr int accept_burst = 64;

void start_session(const std::shared_ptr<Server::State>& state, tcp::socket socket) {
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    asio::co_spawn(socket.get_executor(), run_session(state, std::move(socket)), asio::detached);
}

asio::awaitable<void> accept_loop(std::shared_ptr<Server::State> state) {
    auto executor = co_await asio::this_coro::executor;
    while (state->acceptor.is_open()) {
        auto [ec, socket] = co_await state->acceptor.async_accept(tuple_awaitable);
        if (ec == asio::error::operation_aborted || !state->acceptor.is_open()) break;
        if (ec) {
            // Out of descriptors or a transient error: wait a moment instead
            // of spinning, then try again once connections have closed.
            asio::steady_timer pause(executor, out_of_descriptors(ec) ? std::chrono::milliseconds(100)
                                                                      : std::chrono::milliseconds(10));
            co_await pause.async_wait(tuple_awaitable);
            continue;
        }
        start_session(state, std::move(socket));
        // Take every connection already waiting, so that under load a new
        // client does not wait a whole turn of the loop per connection.
        for (int burst = 0; burst < accept_burst; ++burst) {
            tcp::socket waiting(executor);
            state->acceptor.accept(waiting, ec);
            if (ec) break; // would_block, or out of descriptors: back to waiting
            start_session(state, std::move(waiting));
        }
    }
}

} // namespace

std::string post_route(std::string_view path) { return "POST " + std::string(path); }

std::string refusal_route(std::string_view path) { return "REFUSED " + std::string(path); }

std::string_view route_path(std::string_view key) { return key.substr(std::min(key.find('/'), key.size())); }

Server::Server(asio::io_context& loop, const tcp::endpoint& endpoint, RouteTable routes, ServerLimits limits)
    : state_(std::make_shared<State>(loop, std::move(routes), limits)) {
    // splice cannot be told not to raise SIGPIPE the way send can, and a
    // client that goes away mid-body must end its connection, not the process.
    std::signal(SIGPIPE, SIG_IGN);
    state_->acceptor.open(endpoint.protocol());
    state_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    state_->acceptor.bind(endpoint);
    state_->acceptor.listen(asio::socket_base::max_listen_connections);
    state_->acceptor.non_blocking(true);
}

Server::~Server() { stop(); }

unsigned short Server::port() const { return state_->acceptor.local_endpoint().port(); }

void Server::start() { asio::co_spawn(state_->acceptor.get_executor(), accept_loop(state_), asio::detached); }

void Server::stop() {
    boost::system::error_code ignored;
    state_->acceptor.close(ignored);
}

asio::awaitable<void> Server::drain(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    asio::steady_timer tick(state_->acceptor.get_executor());
    while (state_->answering > 0 && std::chrono::steady_clock::now() < deadline) {
        tick.expires_after(std::chrono::milliseconds(20));
        co_await tick.async_wait(tuple_awaitable);
    }
}

} // namespace chanrelay::http
