// The download window of a stream (readers of one file share one: see
// shared_reading.cpp). TDLib starts a new downloader, with a ramp of slow
// part requests (0, 50, 90, ... 242 ms for the first 16), for every
// download that is not running yet, but gives a new offset or limit of a
// running asynchronous download to the downloader it has. So a stream
// keeps one asynchronous download for its life: each time its reader takes
// bytes, the window's start moves on to the reader and its end with it,
// before the window is on disk (which ends the downloader).
// Bytes go to the reader as they land (updateFile), one part or more at a
// time, never more than the window ahead of what the reader took.
//
// TDLib serves downloads by priority, newest first among equals (every
// downloadFile puts its download first in its class), from one budget of
// 2 MiB of parts in flight per account and DC, and stops at the first it
// cannot give a whole part to. So the window follows the stream's phase:
// - starting (no bytes yet): a small window, two parts, at the top priority,
//   so that a new stream gets its first part in one round trip even behind
//   twenty playing ones, and never asks more than the budget has free;
// - playing (the reader waits for bytes): a fair share of the budget among
//   the files streamed (one downloader each, however many readers share
//   it), at least two parts (a window of one part ends its
//   downloader as soon as that part lands; twenty windows of four parts
//   need more than twice the budget, and in the benchmark the last stream
//   in TDLib's queue then got 3% of the median, see docs/performance.md),
//   at most the pace bound;
// - reading ahead (the reader's next bytes are on disk already): the same
//   window in the lowest class, so it never holds back a stream that waits.
// Without read-ahead the pace bound is one piece: TDLib is asked for no more
// than the piece the reader needs next. With it, the bound is the read-ahead
// bound; all TDLib keeps of the file lies between where the window was last
// opened and its end, and when that would pass the bound the file is
// deleted and a new window opens at the reader (one new ramp per bound's
// worth of the file).
#pragma once

#include <algorithm>
#include <cstdint>

namespace chanrelay::telegram::tdlib {

// Priorities of a stream's download by phase (TDLib's range is 1 to 32).
inline constexpr int starting_priority = 32;
inline constexpr int playing_priority = 16;
inline constexpr int reading_ahead_priority = 1;
// The most of one file a stream alone on it lets TDLib keep on disk without
// read-ahead.
inline constexpr std::int64_t file_cache_limit = 64 << 20;
// TDLib's budget of bytes in flight for one account (FileDownloadManager's
// max_download_resource_limit_, without Premium).
inline constexpr std::int64_t download_budget = 2 << 20;

// The part size TDLib picks for a file of `size` bytes (PartsManager::init):
// 64 KiB, doubled while the file would have more than 4000 parts, at most
// 512 KiB.
std::int64_t tdlib_part_size(std::int64_t size);

class StreamWindow {
public:
    // For a stream ending at `stream_end` that takes pieces of at most
    // `piece_size` bytes, reading ahead with at most `read_ahead` bytes of its
    // file on disk (0: no read-ahead).
    StreamWindow(std::int64_t stream_end, std::int64_t piece_size, std::int64_t read_ahead);

    // The window to ask TDLib for, for a reader at `offset` whose bytes
    // there are (`ready`) or are not yet on disk, with `downloads` files
    // being streamed, in a file of `file_size` bytes (0: not known yet).
    struct Request {
        std::int64_t offset;
        std::int64_t limit;
        int priority;
    };
    Request wanted(std::int64_t offset, bool ready, std::size_t downloads, std::int64_t file_size) const;
    // Whether TDLib is to be told `request`, with `ready` bytes on disk from
    // its offset: the window changed its class, or its end moved on by a
    // quarter of it, or to the stream's end, or half the window TDLib was
    // told of is on disk (each downloadFile puts the download first in its
    // class, so a window is not re-sent for every part).
    bool worth_sending(const Request& request, std::int64_t ready) const;
    void sent(const Request& request) { sent_ = request; }
    std::int64_t sent_offset() const { return sent_.offset; }
    // The end of the window TDLib was last told of (0: none).
    std::int64_t sent_end() const { return sent_.limit == 0 ? 0 : sent_.offset + sent_.limit; }
    // TDLib is to be asked again (its download stopped, or the file was deleted).
    void forget_sent() { sent_.limit = 0; }

    // Whether a window from `offset` on keeps TDLib's copy within the disk
    // bound; when not, the file is deleted and the window opens at `offset`.
    // `kept`: bytes of the file other readers' windows left on disk.
    bool fits_on_disk(const Request& request, std::int64_t kept = 0) const;
    void open(std::int64_t offset) {
        opened_at_ = offset;
        forget_sent();
    }
    std::int64_t opened_at() const { return opened_at_; }
    // After the reader's first bytes the stream is playing.
    bool started = false;
    // The reader waits for bytes (readers sharing the file let it have its turn).
    bool waiting = false;
    // Where the reader last asked for bytes.
    std::int64_t reading_at = 0;

private:
    std::int64_t stream_end_;
    std::int64_t pace_bound_;
    std::int64_t disk_bound_;
    bool reads_ahead_;
    std::int64_t opened_at_ = -1;
    Request sent_{0, 0, 0};
};

} // namespace chanrelay::telegram::tdlib
