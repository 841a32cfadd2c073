/*
 * Implements the move-only file descriptor owner and the two operations on a piece: its size, and
 * copying its bytes onto the end of a string. A string piece is appended as it is. A file range is
 * read with pread at its own offset, so the descriptor's file position is never used or moved.
 */
#include "common/piece.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace chanrelay {

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
    if (this != &other) {
        // Closes the descriptor held before, or it would stay open once overwritten; -1 marks a
        // handle that holds none.
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

FileHandle::~FileHandle() {
    if (fd_ >= 0) ::close(fd_);
}

FileHandle FileHandle::open_for_reading(const std::string& path, const char* what) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // The message names only the caller's label, not the path; the error code is the errno of the
    // failed open.
    if (fd < 0) throw std::system_error(errno, std::generic_category(), fmt::format("cannot open {}", what));
    return FileHandle(fd);
}

std::uint64_t size_of(const Piece& piece) {
    if (const auto* bytes = std::get_if<std::string>(&piece)) return bytes->size();
    // A file range counts its declared size, not what the file holds now.
    return static_cast<std::uint64_t>(std::get<FileRange>(piece).size);
}

void append_piece(std::string& out, const Piece& piece) {
    if (const auto* bytes = std::get_if<std::string>(&piece))
        out += *bytes;
    else
        append_piece(out, std::get<FileRange>(piece));
}

void append_piece(std::string& out, const FileRange& range) {
    std::size_t start = out.size();
    // Grows the string first so that pread writes straight into it: with 10 bytes already in `out`
    // and a range of 4096, `out` becomes 4106 long and is filled from byte 10.
    out.resize(start + static_cast<std::size_t>(range.size));
    std::int64_t done = 0;
    while (done < range.size) {
        ssize_t got =
            ::pread(range.file.get(), out.data() + start + done, static_cast<std::size_t>(range.size - done),
                    static_cast<off_t>(range.offset + done));
        // A read interrupted by a signal is retried.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            // Drops the reserved space, leaving `out` as it was before the call.
            out.resize(start);
            throw std::system_error(errno, std::generic_category(), "cannot read a downloaded file");
        }
        // Zero means end of file, so the file is shorter than offset plus size, and the loop would
        // otherwise never end.
        if (got == 0) {
            out.resize(start);
            throw std::runtime_error(
                fmt::format("the downloaded file ends before byte {}", range.offset + range.size));
        }
        // pread may return fewer bytes than asked; the next pass goes on from where this one
        // stopped.
        done += got;
    }
}

} // namespace chanrelay
