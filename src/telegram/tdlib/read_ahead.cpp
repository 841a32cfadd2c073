#include "telegram/tdlib/read_ahead.hpp"

#include "telegram/tdlib/file_downloads.hpp"
#include "telegram/tdlib/requests.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

namespace chanrelay::telegram::tdlib {

namespace json = boost::json;

namespace {

// TDLib fetches whole parts, the largest 512 KiB (PartsManager's
// MAX_PART_SIZE), so what it keeps of a window may reach one part past either
// end of it.
constexpr std::int64_t largest_part = 512 << 10;
// Times a window is asked for again after its download stopped without the
// reader's piece (cancelled or failed) before the piece is given up.
constexpr int window_attempts = 5;

} // namespace

ReadAheadWindow::ReadAheadWindow(std::int64_t stream_end, std::int64_t piece_size, std::int64_t bound)
    : stream_end_(stream_end), piece_size_(piece_size),
      pieces_(std::max<std::int64_t>(1, (bound - 2 * largest_part) / piece_size)) {}

void ReadAheadWindow::open(std::int64_t offset) {
    start_ = offset;
    end_ = offset + std::min(pieces_ * piece_size_, stream_end_ - offset);
    sent_offset = -1;
}

Task<FileRange> FileDownloads::fetch_ahead(FileState& state, std::int32_t file_id, ReadAheadWindow& window,
                                           std::int64_t offset, std::int64_t size) {
    LocalCopy& copy = state.copy;
    const Clock::time_point deadline = Clock::now() + call_limit_;
    for (int attempt = 0; attempt < window_attempts;) {
        if (state.window_owner != &window || !window.covers(offset, size)) {
            // Everything TDLib keeps of the file is to lie in the new window.
            if (state.fetched_since_clean > 0) co_await drop_local_copy(state, file_id);
            window.open(offset);
            state.fetched_since_clean = window.end() - offset;
        }
        bool answered_ready = false;
        if (window.sent_offset != offset) {
            state.window_owner = &window;
            window.sent_offset = offset;
            json::object request = requests::download_file(file_id, offset, window.end() - offset, false);
            json::object file = co_await instance_->call(std::move(request), call_limit_);
            // Updates that TDLib sent after this answer may have been taken
            // already, so the answer does not replace them; it only tells
            // that the piece was on disk when it was given.
            LocalCopy answered;
            answered.take(file);
            answered_ready = answered.holds(offset, size);
        }
        bool settled = co_await copy.changed.wait_for(
            [&] { return answered_ready || copy.holds(offset, size) || !copy.downloading; }, deadline);
        if (answered_ready || copy.holds(offset, size)) {
            if (auto piece = co_await from_local_copy(state, file_id, offset, size)) {
                if (copy.completed) {
                    // From now on every user reads TDLib's copy (see fetch_piece).
                    state.whole_file = copy.path;
                    state.whole_size = copy.size;
                }
                co_return std::move(*piece);
            }
            // TDLib moved its copy meanwhile (a finished file goes into the
            // folder of its kind): asking again tells where it is.
        } else if (!settled) {
            throw Timeout(fmt::format("TDLib did not download bytes {} to {} of the file within {} s", offset,
                                      offset + size - 1,
                                      std::chrono::duration_cast<std::chrono::seconds>(call_limit_).count()));
        }
        // Otherwise the download stopped short of the piece: it was cancelled or failed.
        window.sent_offset = -1;
        ++attempt;
    }
    throw std::runtime_error(
        fmt::format("TDLib did not download bytes {} to {} of the file", offset, offset + size - 1));
}

} // namespace chanrelay::telegram::tdlib
