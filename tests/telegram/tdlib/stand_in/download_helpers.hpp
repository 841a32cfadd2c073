// Reading the streams and files of downloads in the tests of the TDLib client
// against the stand-in.
#pragma once

#include "stand_in.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace chanrelay::testing {

inline boost::asio::awaitable<telegram::MessageRecord> post(TdlibClient& client, std::int64_t id) {
    const std::optional<std::string> demo = "demo";
    auto message = co_await client.get_message(demo, id);
    if (!message) throw std::runtime_error("the fixture has no post " + std::to_string(id));
    co_return *message;
}

// The bytes of a piece, which the client hands out as a range of TDLib's file.
inline std::string bytes_of(const Piece& piece) {
    EXPECT_TRUE(std::holds_alternative<FileRange>(piece)) << "a piece of TDLib's file is sent from that file";
    std::string bytes;
    append_piece(bytes, piece);
    return bytes;
}

inline boost::asio::awaitable<std::optional<std::string>> next_bytes(PieceStream& stream) {
    auto piece = co_await stream.next();
    if (!piece) co_return std::nullopt;
    co_return bytes_of(*piece);
}

// Every piece of a stream, in order.
inline boost::asio::awaitable<std::vector<std::string>> pieces_of(PieceStream& stream) {
    std::vector<std::string> pieces;
    while (auto piece = co_await next_bytes(stream))
        pieces.push_back(std::move(*piece));
    co_return pieces;
}

inline boost::asio::awaitable<std::string> whole(std::unique_ptr<PieceStream> stream) {
    auto pieces = co_await pieces_of(*stream);
    std::string bytes;
    for (const auto& piece : pieces)
        bytes += piece;
    co_return bytes;
}

inline boost::asio::awaitable<void> sleep(std::chrono::milliseconds duration) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
    co_await timer.async_wait(boost::asio::use_awaitable);
}

// Bytes the files under `directory` take on disk, TDLib's session aside.
inline std::int64_t disk_use(const std::filesystem::path& directory) {
    std::int64_t used = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(directory)) {
        struct stat info {};
        if (entry.is_regular_file() && entry.path().filename() != "td.binlog" &&
            ::stat(entry.path().c_str(), &info) == 0)
            used += static_cast<std::int64_t>(info.st_blocks) * 512;
    }
    return used;
}

} // namespace chanrelay::testing
