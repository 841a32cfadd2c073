/*
 * Frames each source piece as one HTTP chunk. A string piece goes out as a single piece holding
 * size line, bytes and line end. A file range goes out as its size line now, with the range and
 * the line end queued in ready_ for the next two calls.
 */
#include "http/chunked_pieces.hpp"

#include <fmt/format.h>

namespace chanrelay::http {

boost::asio::awaitable<std::optional<Piece>> ChunkedPieces::next() {
    if (!ready_.empty()) {
        Piece piece = std::move(ready_.front());
        ready_.pop_front();
        co_return piece;
    }
    if (ended_) co_return std::nullopt;
    for (;;) {
        std::optional<Piece> piece = co_await source_->next();
        // The source is done: the last, zero-size chunk goes out once, and ended_ makes later
        // calls return nothing.
        if (!piece) {
            ended_ = true;
            co_return Piece(std::string("0\r\n\r\n"));
        }
        const auto size = size_of(*piece);
        if (size == 0) continue; // an empty chunk would end the body
        // The size in hex, as chunked coding needs: 4096 bytes give "1000\r\n".
        std::string size_line = fmt::format("{:x}\r\n", size);
        if (auto* bytes = std::get_if<std::string>(&*piece)) co_return Piece(size_line + *bytes + "\r\n");
        ready_.push_back(std::move(*piece));
        ready_.push_back(std::string("\r\n"));
        co_return Piece(std::move(size_line));
    }
}

} // namespace chanrelay::http
