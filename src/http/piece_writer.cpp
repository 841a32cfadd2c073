#include "http/piece_writer.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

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

error_code last_error() { return error_code(errno, boost::system::system_category()); }

// A pipe that carries references to a file's cached pages to the socket.
// sendfile does the same through a pipe of 16 pages, so that every 64 KiB
// costs a round of the kernel's splice loop; a pipe that holds a whole piece
// moves it in one. Its pages are the page cache's own, so the pipe costs no
// memory of its own beyond its slots.
class PagePipe {
public:
    // The largest a pipe may grow to without privileges by default.
    static constexpr int most_capacity = 1 << 20;

    PagePipe() {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return;
        read_end_ = ends[0];
        write_end_ = ends[1];
        // Where the system allows no larger pipe, the default one still works.
        const int grown = ::fcntl(write_end_, F_SETPIPE_SZ, most_capacity);
        capacity_ = grown > 0 ? grown : ::fcntl(write_end_, F_GETPIPE_SZ);
    }
    PagePipe(const PagePipe&) = delete;
    PagePipe& operator=(const PagePipe&) = delete;
    ~PagePipe() {
        if (read_end_ >= 0) ::close(read_end_);
        if (write_end_ >= 0) ::close(write_end_);
    }

    bool open() const { return read_end_ >= 0 && capacity_ > 0; }
    int read_end() const { return read_end_; }
    int write_end() const { return write_end_; }
    std::int64_t capacity() const { return capacity_; }

private:
    int read_end_ = -1;
    int write_end_ = -1;
    std::int64_t capacity_ = 0;
};

asio::awaitable<error_code> send_file_range(beast::tcp_stream& stream, const FileRange& range,
                                            std::chrono::seconds limit) {
    tcp::socket& socket = stream.socket();
    error_code ec;
    if (!socket.native_non_blocking()) socket.native_non_blocking(true, ec); // once per connection
    if (ec) co_return ec;
    PagePipe pipe;
    if (!pipe.open()) co_return last_error();
    asio::steady_timer deadline(socket.get_executor());
    deadline.expires_after(limit);
    loff_t offset = static_cast<loff_t>(range.offset);
    std::int64_t left = range.size; // not yet in the pipe
    std::int64_t in_pipe = 0;
    while (left > 0 || in_pipe > 0) {
        if (left > 0 && in_pipe < pipe.capacity()) {
            const ssize_t read = ::splice(range.file.get(), &offset, pipe.write_end(), nullptr,
                                          static_cast<std::size_t>(std::min(left, pipe.capacity() - in_pipe)),
                                          SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
            if (read == 0) co_return asio::error::make_error_code(asio::error::eof); // the file is shorter
            if (read > 0) {
                left -= read;
                in_pipe += read;
            } else if (errno == EINTR) {
                continue;
            } else if (errno != EAGAIN || in_pipe == 0) {
                co_return last_error();
            }
        }
        const ssize_t sent = ::splice(pipe.read_end(), nullptr, socket.native_handle(), nullptr,
                                      static_cast<std::size_t>(in_pipe), SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (sent > 0) {
            in_pipe -= sent;
            continue;
        }
        const int error = sent == 0 ? EAGAIN : errno;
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
