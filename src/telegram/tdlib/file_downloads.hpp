// Downloads of TDLib files: a file range piece by piece, or a whole file into
// memory. TDLib keeps one download window per file and a request with another
// offset moves it, so the downloads of one file take turns; each piece is
// confirmed from TDLib's answer (or getFileDownloadedPrefixSize) and handed out
// as a range of TDLib's local file. A piece TDLib already has on disk is read
// from its copy without waiting for the turn. The last user of a file deletes
// it from TDLib's cache. A stream keeps one asynchronous download for its
// life and gets bytes as they land (see stream_window.hpp); it keeps no more
// than about 64 MiB of the file on disk, or, with read-ahead, no more than the
// read-ahead bound. Streams of one file share TDLib's one downloader of it
// (see shared_reading.cpp).
#pragma once

#include "telegram/client.hpp"
#include "telegram/tdlib/instance.hpp"
#include "telegram/tdlib/local_copy.hpp"
#include "telegram/tdlib/loop_wait.hpp"
#include "telegram/tdlib/stream_window.hpp"

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace chanrelay::telegram::tdlib {

class FileDownloads : public std::enable_shared_from_this<FileDownloads> {
public:
    // `read_ahead`: the most bytes of its file a stream alone on it keeps
    // fetched, behind and ahead of the reader; 0: none are fetched ahead.
    FileDownloads(std::shared_ptr<Instance> instance, std::chrono::milliseconds call_limit,
                  std::int64_t read_ahead = 0)
        : instance_(std::move(instance)), call_limit_(call_limit), read_ahead_(read_ahead) {}

    // Bytes [offset, offset + count) of the file in pieces of at most
    // `piece_size` bytes, as they land, fetched no further ahead of what the
    // caller took than one piece, or the read-ahead bound when it is on.
    std::unique_ptr<PieceStream> range(std::int32_t file_id, std::int64_t offset, std::int64_t count,
                                       std::int64_t piece_size);
    // The first `size` bytes of the file (the whole file) in memory.
    Task<std::string> whole(std::int32_t file_id, std::int64_t size);

    // Files in use, for the clean-up checks.
    std::size_t files_in_use() const { return files_.size(); }
    // TDLib's updateFile of a file.
    void on_file_update(const boost::json::object& file);

private:
    struct FileState {
        int users = 0;
        TurnQueue turns;                      // whose turn it is to move TDLib's window
        std::int64_t fetched_since_clean = 0; // bytes fetched since the file was last deleted
        // TDLib's local file once TDLib has said it has the file whole: from
        // then on nothing moves or deletes it while it is in use here.
        std::string whole_file;
        std::int64_t whole_size = 0;
        LocalCopy copy;
        // The stream window TDLib was last asked to download, if any.
        const StreamWindow* window_owner = nullptr;
        // Bytes it has had since it took the window over (its turn).
        std::int64_t owner_got = 0;
        // fetched_since_clean when it opened: what other windows left on disk.
        std::int64_t fetched_before_open = 0;
        // Readers far from the window waiting to take it over, by arrival:
        // the first of them takes it next.
        std::set<std::uint64_t> window_queue;
        std::uint64_t next_in_queue = 0;
        // The windows of its streams (its users reading whole files have none).
        std::set<const StreamWindow*> windows;
    };
    struct CachedRange {
        std::string path;           // TDLib's local file
        bool file_complete = false; // the whole file is there, not just the range
        std::int64_t file_size = 0;
    };
    class FileUse;
    class RangeStream;

    FileUse use(std::int32_t file_id);
    void release(std::int32_t file_id);
    // `stream`: the window of the stream that asks, if one does; a stream
    // alone on its file may get fewer bytes than `size`, those ready first.
    Task<FileRange> fetch_piece(FileState& state, std::int32_t file_id, std::int64_t offset,
                                std::int64_t size, StreamWindow* stream = nullptr);
    // The part of fetch_piece that moves TDLib's window, with the file's turn held.
    Task<FileRange> fetch_in_turn(FileState& state, std::int32_t file_id, std::int64_t offset,
                                  std::int64_t size);
    // The same for a stream alone on its file (stream_window.cpp): the bytes
    // from `offset` that are ready first, at most `size`.
    Task<FileRange> fetch_stream(FileState& state, std::int32_t file_id, StreamWindow& window,
                                 std::int64_t offset, std::int64_t size);
    // `request` of a playing stream, started earlier to take in the readers
    // of the file up to one window behind it (shared_reading.cpp).
    static StreamWindow::Request with_readers_behind(const FileState& state, const StreamWindow& window,
                                                     StreamWindow::Request request);
    // For a reader of a file that another reader's window is downloading
    // (shared_reading.cpp): the bytes from `offset` once they are on disk,
    // or nothing when this reader is to take the window over.
    Task<std::optional<FileRange>> from_shared_download(FileState& state, std::int32_t file_id,
                                                        const StreamWindow& window, std::int64_t offset,
                                                        std::int64_t size, Clock::time_point deadline);
    // The piece from TDLib's copy once TDLib has said it has the file whole.
    static FileRange from_whole_file(const FileState& state, std::int64_t offset, std::int64_t size);
    // The piece from TDLib's copy when TDLib has it on disk already.
    Task<std::optional<FileRange>> from_local_copy(FileState& state, std::int32_t file_id,
                                                   std::int64_t offset, std::int64_t size);
    // As much of it as TDLib has on disk from `offset`, if any.
    Task<std::optional<FileRange>> from_local_prefix(FileState& state, std::int32_t file_id,
                                                     std::int64_t offset, std::int64_t most);
    // Cancels the file's download and deletes what TDLib has of it.
    Task<void> drop_local_copy(FileState& state, std::int32_t file_id);
    // Downloads [offset, offset + size) into TDLib's local file.
    Task<CachedRange> download_into_cache(std::int32_t file_id, std::int64_t offset, std::int64_t size);

    std::shared_ptr<Instance> instance_;
    std::chrono::milliseconds call_limit_;
    std::int64_t read_ahead_;
    // Files with streams running: TDLib runs one downloader for each, and
    // its budget is shared among them.
    std::size_t files_streamed_ = 0;
    std::map<std::int32_t, std::shared_ptr<FileState>> files_;
};

} // namespace chanrelay::telegram::tdlib
