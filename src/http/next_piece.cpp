#include "http/next_piece.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/socket.h>

#include <cerrno>
#include <exception>

namespace chanrelay::http {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// Ends once the client has closed the connection or it failed; ended from
// outside (cancelled) otherwise.
asio::awaitable<void> until_closed(tcp::socket& socket) {
    for (;;) {
        auto [error] = co_await socket.async_wait(tcp::socket::wait_read, tuple_awaitable);
        if (error) co_return;
        char byte;
        const ssize_t peeked = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (peeked == 0) co_return; // the client's end of the stream
        if (peeked < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) co_return; // reset
        if (peeked > 0) {
            // Bytes of a next request: until they are read the socket stays
            // readable, and it tells nothing more.
            asio::steady_timer never(co_await asio::this_coro::executor,
                                     asio::steady_timer::time_point::max());
            co_await never.async_wait(tuple_awaitable);
            co_return;
        }
    }
}

// Holds the source until the piece is done, however the wait for it ends.
asio::awaitable<std::optional<Piece>> pull(std::shared_ptr<PieceStream> source) {
    co_return co_await source->next();
}

} // namespace

asio::awaitable<NextPiece> next_piece(tcp::socket& socket, std::shared_ptr<PieceStream> source) {
    auto executor = co_await asio::this_coro::executor;
    // Whichever ends first cancels the other, and both have ended on return.
    auto [order, failure, piece, watch_failure] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(executor, pull(std::move(source)), asio::deferred),
            asio::co_spawn(executor, until_closed(socket), asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::deferred);
    if (order[0] == 1) co_return NextPiece{std::nullopt, true};
    if (failure) std::rethrow_exception(failure);
    co_return NextPiece{std::move(piece), false};
}

} // namespace chanrelay::http
