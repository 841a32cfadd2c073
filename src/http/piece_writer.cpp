#include "http/piece_writer.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>

#include <sys/sendfile.h>

#include <algorithm>
#include <cerrno>

namespace chanrelay::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

asio::awaitable<error_code> write_bytes(beast::tcp_stream& stream, const std::string& bytes,
                                        std::chrono::seconds limit) {
    stream.expires_after(limit);
    auto [ec, written] = co_await asio::async_write(stream, asio::buffer(bytes), tuple_awaitable);
    co_return ec;
}

asio::awaitable<error_code> send_file_range(beast::tcp_stream& stream, const FileRange& range,
                                            std::chrono::seconds limit) {
    tcp::socket& socket = stream.socket();
    error_code ec;
    socket.native_non_blocking(true, ec);
    if (ec) co_return ec;
    asio::steady_timer deadline(socket.get_executor());
    deadline.expires_after(limit);
    off_t offset = static_cast<off_t>(range.offset);
    std::int64_t left = range.size;
    while (left > 0) {
        constexpr std::int64_t most_per_call = 1 << 30;
        ssize_t sent = ::sendfile(socket.native_handle(), range.file.get(), &offset,
                                  static_cast<std::size_t>(std::min(left, most_per_call)));
        if (sent > 0) {
            left -= sent;
            continue;
        }
        if (sent == 0) co_return asio::error::make_error_code(asio::error::eof); // the file is shorter
        const int error = errno;
        if (error == EINTR) continue;
        if (error != EAGAIN && error != EWOULDBLOCK)
            co_return error_code(error, boost::system::system_category());
        // The socket's buffer is full: wait until the client has taken some.
        auto woken = co_await (socket.async_wait(tcp::socket::wait_write, tuple_awaitable) ||
                               deadline.async_wait(tuple_awaitable));
        if (woken.index() == 1) co_return beast::error::timeout;
        if (auto [wait_error] = std::get<0>(woken); wait_error) co_return wait_error;
    }
    co_return error_code{};
}

} // namespace

asio::awaitable<error_code> write_piece(beast::tcp_stream& stream, const Piece& piece,
                                        std::chrono::seconds limit) {
    if (const auto* bytes = std::get_if<std::string>(&piece))
        co_return co_await write_bytes(stream, *bytes, limit);
    co_return co_await send_file_range(stream, std::get<FileRange>(piece), limit);
}

} // namespace chanrelay::http
