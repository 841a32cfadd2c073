// A body of unknown length framed as HTTP/1.1 chunks: each piece of the
// source goes out with its size line before it and a line end after it,
// then the last, empty chunk. A file range stays a file range.
#pragma once

#include "common/piece_stream.hpp"

#include <deque>
#include <memory>

namespace chanrelay::http {

class ChunkedPieces final : public PieceStream {
public:
    explicit ChunkedPieces(std::shared_ptr<PieceStream> source) : source_(std::move(source)) {}
    boost::asio::awaitable<std::optional<Piece>> next() override;

private:
    std::shared_ptr<PieceStream> source_;
    std::deque<Piece> ready_; // the rest of a chunk around a file range
    bool ended_ = false;
};

} // namespace chanrelay::http
