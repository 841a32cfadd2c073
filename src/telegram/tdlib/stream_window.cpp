#include "telegram/tdlib/stream_window.hpp"

#include "telegram/tdlib/file_downloads.hpp"
#include "telegram/tdlib/requests.hpp"

#include <fmt/format.h>

#include <stdexcept>

namespace chanrelay::telegram::tdlib {

namespace json = boost::json;

namespace {

// TDLib fetches whole parts, the largest 512 KiB (PartsManager's
// MAX_PART_SIZE), so what it keeps of a window may reach one part past either
// end of it.
constexpr std::int64_t largest_part = 512 << 10;
// Times a window is asked for again after its download stopped short of the
// reader's bytes (cancelled or failed) before they are given up.
constexpr int window_attempts = 12;

} // namespace

std::int64_t tdlib_part_size(std::int64_t size) {
    std::int64_t part = 64 << 10;
    while (part < largest_part && (size + part - 1) / part > 4000)
        part *= 2;
    return part;
}

StreamWindow::StreamWindow(std::int64_t stream_end, std::int64_t piece_size, std::int64_t read_ahead)
    : stream_end_(stream_end),
      pace_bound_(read_ahead > 0 ? std::max(piece_size, read_ahead - 2 * largest_part) : piece_size),
      disk_bound_(read_ahead > 0 ? read_ahead : file_cache_limit), reads_ahead_(read_ahead > 0) {}

StreamWindow::Request StreamWindow::wanted(std::int64_t offset, bool ready, std::size_t downloads,
                                           std::int64_t file_size) const {
    const std::int64_t part = tdlib_part_size(file_size);
    const std::int64_t left = stream_end_ - offset;
    if (!started) return {offset, std::min(2 * part, left), starting_priority};
    const std::int64_t share =
        download_budget / static_cast<std::int64_t>(std::max<std::size_t>(1, downloads));
    // With read-ahead, half the bound at most, so that the file is deleted
    // (and a new downloader ramps up) no more often than every half bound.
    const std::int64_t most = reads_ahead_ ? std::max(2 * part, pace_bound_ / 2) : pace_bound_;
    const std::int64_t window = std::max(2 * part, std::min(share, most));
    return {offset, std::min(window, left),
            reads_ahead_ && ready ? reading_ahead_priority : playing_priority};
}

bool StreamWindow::worth_sending(const Request& request, std::int64_t ready) const {
    if (sent_.limit == 0 || request.priority != sent_.priority || request.offset < sent_.offset) return true;
    const std::int64_t end = request.offset + request.limit;
    if (end <= sent_end()) return false;
    // The stream's tail is asked for at once, however short, and so is a
    // window whose first half is on disk, before the rest lands and its
    // downloader ends.
    if (end == stream_end_ || request.offset + ready >= sent_end() - request.limit / 2) return true;
    return end >= sent_end() + request.limit / 4;
}

bool StreamWindow::fits_on_disk(const Request& request, std::int64_t kept) const {
    if (opened_at_ < 0 || request.offset < opened_at_) return false;
    const std::int64_t room = std::max(disk_bound_ - 2 * largest_part, request.limit);
    return kept + request.offset + request.limit - opened_at_ <= room;
}

Task<FileRange> FileDownloads::fetch_stream(FileState& state, std::int32_t file_id, StreamWindow& window,
                                            std::int64_t offset, std::int64_t size) {
    LocalCopy& copy = state.copy;
    const Clock::time_point deadline = Clock::now() + call_limit_;
    // Readers sharing the file are woken when this one stops waiting.
    struct Waiting {
        StreamWindow& window;
        ChangeSignal& signal;
        ~Waiting() {
            window.waiting = false;
            signal.notify();
        }
    } waiting{window, copy.changed};
    window.waiting = true;
    window.reading_at = offset;
    for (int attempt = 0; attempt < window_attempts;) {
        if (auto piece = co_await from_shared_download(state, file_id, window, offset, size, deadline)) {
            window.started = true;
            co_return std::move(*piece);
        }
        // Another reader found the file whole meanwhile: it is read from
        // TDLib's copy, never deleted to open a window.
        if (!state.whole_file.empty()) co_return from_whole_file(state, offset, size);
        // What other readers' windows left on disk counts against the bound
        // (a stream alone on its file deletes it when its window reopens).
        const std::int64_t kept = state.users == 1 ? 0 : state.fetched_before_open;
        const std::int64_t ready_now = copy.ready_from(offset);
        auto request = with_readers_behind(state, window,
                                           window.wanted(offset, ready_now > 0, files_streamed_, copy.size));
        if (state.window_owner == &window && !window.fits_on_disk(request, kept) &&
            window.sent_end() > offset) {
            // The window may not grow: the reader takes the rest of it first,
            // so that no byte on disk is deleted before it was read.
            request.limit = window.sent_end() - request.offset;
        } else if (state.window_owner != &window || !window.fits_on_disk(request, kept)) {
            // Everything TDLib keeps of the file is to lie in this window, or,
            // with other readers, in the bound.
            request =
                with_readers_behind(state, window, window.wanted(offset, false, files_streamed_, copy.size));
            window.open(request.offset);
            // Taken first, so that no other reader moves the download while
            // the file is being deleted.
            state.window_owner = &window;
            state.owner_got = 0;
            if (state.fetched_since_clean > 0 &&
                (state.users == 1 || !window.fits_on_disk(request, state.fetched_since_clean)))
                co_await drop_local_copy(state, file_id);
            state.window_owner = &window;
            state.fetched_before_open = state.fetched_since_clean;
        }
        std::int64_t answered_ready = 0;
        const bool sending = window.worth_sending(request, copy.ready_from(request.offset));
        if (sending) {
            window.sent(request);
            state.fetched_since_clean =
                state.fetched_before_open + request.offset + request.limit - window.opened_at();
            const std::uint64_t updates_before = copy.updates;
            json::object file = co_await instance_->call(
                requests::download_file(file_id, request.offset, request.limit, false, request.priority),
                call_limit_);
            // Updates that TDLib sent after this answer may have been taken
            // already (one that tells the download failed at once among
            // them), so the answer does not replace them; it only tells
            // what was on disk when it was given. (With no update since the
            // request, as for a file TDLib has whole already, the answer is
            // all there is.)
            LocalCopy answered;
            answered.take(file);
            answered_ready = answered.ready_from(offset);
            if (copy.updates == updates_before && copy.path.empty()) copy.take(file);
        }
        std::int64_t ready = 0;
        bool moved = false; // another request moved TDLib's window of the file
        const bool settled = co_await copy.changed.wait_for(
            [&] {
                ready = std::max(answered_ready, copy.ready_from(offset));
                moved = state.window_owner != &window ||
                        (copy.downloading && copy.download_offset != window.sent_offset());
                return ready > 0 || !copy.downloading || moved;
            },
            deadline);
        if (ready > 0) {
            if (!window.started && !copy.completed) {
                // Playing from now on: the window grows to its share, from the
                // same offset (a change of limit alone cancels nothing), before
                // the small first window is on disk and its downloader ends.
                window.started = true;
                auto playing = window.wanted(offset, true, files_streamed_, copy.size);
                if (window.fits_on_disk(playing) || playing.offset + playing.limit <= window.sent_end()) {
                    window.sent(playing);
                    instance_->send(requests::download_file(file_id, playing.offset, playing.limit, false,
                                                            playing.priority));
                }
            }
            if (auto piece = co_await from_local_prefix(state, file_id, offset, std::min(ready, size))) {
                if (copy.completed) {
                    // From now on every user reads TDLib's copy (see fetch_piece).
                    state.whole_file = copy.path;
                    state.whole_size = copy.size;
                }
                if (state.window_owner == &window) state.owner_got += piece->size;
                co_return std::move(*piece);
            }
            // TDLib moved its copy meanwhile (a finished file goes into the
            // folder of its kind): the next update tells where it is, so that
            // update is waited for rather than asked again at once.
            const std::string stale = copy.path;
            co_await copy.changed.wait_for([&] { return copy.path != stale; }, deadline);
            ++attempt;
            continue;
        }
        if (!settled)
            throw Timeout(fmt::format("TDLib did not download bytes {} to {} of the file within {} s", offset,
                                      offset + size - 1,
                                      std::chrono::duration_cast<std::chrono::seconds>(call_limit_).count()));
        // The download stopped short of the reader: its window was on disk
        // before it was moved on (a reader slower than the download), or it
        // was cancelled, failed or moved by another request. Only the latter
        // count against the reader; a move by a reader sharing the file does not.
        window.forget_sent();
        if ((sending || moved) && state.window_owner == &window) ++attempt;
    }
    throw std::runtime_error(
        fmt::format("TDLib did not download bytes {} to {} of the file", offset, offset + size - 1));
}

} // namespace chanrelay::telegram::tdlib
