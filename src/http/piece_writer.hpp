// Writes the pieces of a streamed body to a connection. Bytes in memory are
// written as they are; a file range is spliced from the page cache to the
// socket, so a large body streams without passing through the service.
#pragma once

#include "common/piece.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>

namespace chanrelay::http {

// Writes the whole piece, or gives the error that stopped it: the client
// went away, it took nothing for `limit` (beast::error::timeout), or a file
// ended before its range did.
boost::asio::awaitable<boost::system::error_code> write_piece(boost::beast::tcp_stream& stream,
                                                              const Piece& piece, std::chrono::seconds limit);

} // namespace chanrelay::http
