// A body delivered piece by piece: a video range coming from Telegram, the
// streamed body of an HTTP answer. Each call to next() makes the following
// piece only then, so a slow reader never makes the source fetch ahead.
// Destroying the stream releases whatever it holds.
#pragma once

#include "common/piece.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>

namespace chanrelay {

class PieceStream {
public:
    virtual ~PieceStream() = default;
    // The next piece, or nothing once the whole has been delivered.
    virtual boost::asio::awaitable<std::optional<Piece>> next() = 0;
};

} // namespace chanrelay
