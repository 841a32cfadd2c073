// Read-ahead for a stream alone on its file. Without it, TDLib is asked for
// each piece when the reader wants it, and every such download window gets a
// new downloader, which ramps its part requests up again from a slow start.
// With it, one asynchronous window runs from the reader's offset to a fixed
// end and each piece the reader takes moves the window's start on to the
// reader, which TDLib does with the downloader already running; a piece is
// ready once updateFile shows it on disk. Whatever TDLib keeps of the file
// lies in the window, behind the reader or ahead of it, so the disk stays
// within the bound however long the reader pauses. When the reader reaches
// the window's end, the file is deleted and the next window opens there.
#pragma once

#include <cstdint>

namespace chanrelay::telegram::tdlib {

class ReadAheadWindow {
public:
    // For a stream ending at `stream_end`, taking pieces of `piece_size`
    // bytes, with at most `bound` bytes of its file on disk.
    ReadAheadWindow(std::int64_t stream_end, std::int64_t piece_size, std::int64_t bound);

    // Opens a new window at `offset`: the whole pieces from there that fit in
    // the bound, at least one, and not past the stream's end.
    void open(std::int64_t offset);
    bool covers(std::int64_t offset, std::int64_t size) const {
        return offset >= start_ && offset + size <= end_;
    }
    std::int64_t start() const { return start_; }
    std::int64_t end() const { return end_; }

    // The window's start as TDLib was last told it; -1 when TDLib is to be
    // told again.
    std::int64_t sent_offset = -1;

private:
    std::int64_t stream_end_;
    std::int64_t piece_size_;
    std::int64_t pieces_;
    std::int64_t start_ = 0;
    std::int64_t end_ = 0;
};

} // namespace chanrelay::telegram::tdlib
