// The next piece of a streamed body, awaited while the connection is
// watched: a client that closes its connection (or resets it) meanwhile is
// noticed at once, not only at the next write, and the piece under way is
// cancelled, so that what it holds (a video's share of the download budget,
// its place in line) is freed before the piece would have landed.
#pragma once

#include "common/piece_stream.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <optional>

namespace chanrelay::http {

struct NextPiece {
    std::optional<Piece> piece; // none at the end of the body
    bool client_left = false;   // the piece was cancelled instead
};

// The source's failure is passed on. Bytes the client sends meanwhile (its
// next request, pipelined) are not taken for a close: they are left for the
// connection to read, and a close after them is noticed at the next write.
boost::asio::awaitable<NextPiece> next_piece(boost::asio::ip::tcp::socket& socket,
                                             std::shared_ptr<PieceStream> source);

} // namespace chanrelay::http
