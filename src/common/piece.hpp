// A piece of a streamed body. It is either bytes held in memory or a range of
// an open file; a file range goes from the page cache to the socket inside
// the kernel, without being copied through the service.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

namespace chanrelay {

// An open file descriptor, closed when its owner goes.
class FileHandle {
public:
    explicit FileHandle(int fd) noexcept : fd_(fd) {}
    FileHandle(FileHandle&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FileHandle& operator=(FileHandle&& other) noexcept;
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    ~FileHandle();

    // Opens a file for reading; throws std::system_error naming `what` when
    // it cannot be opened.
    static FileHandle open_for_reading(const std::string& path, const char* what);

    int get() const noexcept { return fd_; }

private:
    int fd_;
};

// Bytes [offset, offset + size) of an open file.
struct FileRange {
    FileHandle file;
    std::int64_t offset = 0;
    std::int64_t size = 0;
};

using Piece = std::variant<std::string, FileRange>;

// How many bytes the piece holds.
std::uint64_t size_of(const Piece& piece);

// Appends the bytes of the piece to `out`. Throws when the file ends before
// the range does or cannot be read.
void append_piece(std::string& out, const Piece& piece);
void append_piece(std::string& out, const FileRange& range);

} // namespace chanrelay
